// The holder of the test programs' precompiled header (TestHeaders.h).
int main() { return 0; }
