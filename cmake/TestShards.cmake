# How many CTest tests (GoogleTest shards) each long test program is split
# into, so that its cases run side by side; every other program is one test.
# Chosen from the programs' run times under .ci/run's build: a program whose
# cases take more than about a minute together gets a share per minute.
set(NOX_TEST_SHARDS_BlockStore_ImageMergeTests 4)
set(NOX_TEST_SHARDS_BlockStore_DynamicVHD2MergeTests 3)
set(NOX_TEST_SHARDS_BlockStore_DynamicVHD2CrashTests 3)
set(NOX_TEST_SHARDS_BlockStore_SessionFaultTests 2)
set(NOX_TEST_SHARDS_BlockStore_QxReclaimTests 2)
set(NOX_TEST_SHARDS_BlockStore_DynamicVHD2RoundTripTests 2)
set(NOX_TEST_SHARDS_BlockStore_SessionWriteTests 2)
set(NOX_TEST_SHARDS_BlockStore_ImageIndexTests 2)
set(NOX_TEST_SHARDS_BlockStore_MergeCrashTests 3)
set(NOX_TEST_SHARDS_BlockStore_MergePowerCutTests 3)
set(NOX_TEST_SHARDS_BlockStore_MergeSessionsTests 4)
set(NOX_TEST_SHARDS_CommonModuleLogTests 2)
set(NOX_TEST_SHARDS_CoreFuncs_DevSigTests 2)
set(NOX_TEST_SHARDS_CoreFuncs_KeyStoreCrashTests 2)
# GoogleTest deals a program's cases to its shares in turn: at four shares the
# purge crash program's two longest power-cut cases fall in different ones.
set(NOX_TEST_SHARDS_BlockStore_PurgeCrashTests 4)
set(NOX_TEST_SHARDS_BlockStore_PurgeSessionTests 2)
set(NOX_TEST_SHARDS_BlockStore_PurgeByPhasesTests 2)
set(NOX_TEST_SHARDS_JobEngineRetentionTests 2)
set(NOX_TEST_SHARDS_JobClient_JobClientTests 2)
set(NOX_TEST_SHARDS_ArchiveStore_ArchiveKillTests 3)
