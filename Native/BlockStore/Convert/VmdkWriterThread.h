// The writer threads of a VMDK conversion: every full slot of the block ring
// is written into the open VMDK (full slots that follow each other on the disk
// in one write, up to the job's VMDK block size), the progress record is moved
// on, and the slots are handed back. A failed write is retried in a fixed
// pattern; one that fails for good raises the reader's stop flag. Once every
// sector is written the thread rests until the entry ends it (endRequest).
// The result is the job block's vddkErrorCode.
#pragma once

#include "Convert/ConversionRecords.h"

// The plain conversion's writer (also the disk-signature update's).
void VMDKWriterThread(VmdkWriterJob* job);
// The writer of a conversion into a disk its caller opened: the same, but
// every failure raises the stop flag, and a failed second half of a split
// write ends with 1.
void VMDKWriterThread_VSphere(VmdkWriterJob* job);
// The smart copy's writer: the same, with its own texts.
void VMDKWriterThread_SCPY(VmdkWriterJob* job);
