// ARCHIVE_JOB_REC: one archive job record of a destination's archive
// information database. The record and the database belong to the database's
// reader and writer in RecoveryCore.
#pragma once

#include "ArchiveInfoDbXml.h"
