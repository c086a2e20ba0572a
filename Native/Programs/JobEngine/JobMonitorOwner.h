// The monitor record of a job, held by the program that runs the job for as
// long as it runs (CoreApiJobMonitor.h). A job whose record cannot be opened
// runs unreported: its updates are dropped.
#pragma once

#include "CoreApiJobMonitor.h"

namespace jobengine {

class JobMonitorOwner {
public:
    explicit JobMonitorOwner(DWORD jobId) {
        if (CreateIJobMonitor(jobId, &monitor_) != 0) monitor_ = nullptr;
    }
    ~JobMonitorOwner() { DestroyIJobMonitor(&monitor_); }
    JobMonitorOwner(const JobMonitorOwner&) = delete;
    JobMonitorOwner& operator=(const JobMonitorOwner&) = delete;

    // Copies the fields update.ulUpdateMask chooses into the record.
    void Update(const _QXJOBMONITOR& update) {
        if (monitor_) monitor_->Update(&update);
    }
    // A copy of the record; false when there is none.
    bool Read(_QXJOBMONITOR* record) { return monitor_ && monitor_->Read(record) == 0; }

private:
    IQxJobMonitor* monitor_ = nullptr;
};

}  // namespace jobengine
