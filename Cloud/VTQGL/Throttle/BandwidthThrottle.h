// CBandwidthThrottle: keeps the average upload and download rate of one
// cloud session at or below limits in KB/s (1 KB = 1024 bytes; 0 = no limit).
// The chunk threads report each transfer after it happened; a thread that
// put the session ahead of its limit sleeps for its share.
//
// Per direction a window counts the bytes since it started; a transfer is
// due at window start + bytes * 1000 / (limit * 1024) ms, and the thread
// sleeps until then. The window restarts when the side was idle for more
// than 500 ms, when the rate was met and more than 4000 ms passed since the
// last restart, and when the limit is set.
//
// Times come from a monotonic millisecond clock (a step of the wall clock
// changes nothing); tests inject a clock and record the sleeps.
//
// THREAD SAFETY: any number of threads; the arithmetic runs under one lock,
// the sleep outside it.
#pragma once

#include <cstdint>
#include <mutex>

class CGLLog;

class IThrottleClock {
public:
    virtual ~IThrottleClock() = default;
    // Milliseconds of a monotonic clock.
    virtual uint64_t NowMs() = 0;
    virtual void SleepMs(uint32_t milliseconds) = 0;
};

// The steady clock of the host, and real sleeps.
IThrottleClock& SteadyThrottleClock();

class CBandwidthThrottle {
public:
    static constexpr uint32_t kIdleGapMs = 500;
    static constexpr uint64_t kWindowRestartMs = 4000;

    // clock: null for the host's steady clock; must outlive the object.
    explicit CBandwidthThrottle(IThrottleClock* clock = nullptr);
    CBandwidthThrottle(const CBandwidthThrottle&) = delete;
    CBandwidthThrottle& operator=(const CBandwidthThrottle&) = delete;

    // Keeps the log and reads [VTQ_CONFIG] UploadSpeed and DownloadSpeed of
    // VTQConfig.ini (default 0). True.
    bool Init(CGLLog* log);
    void SetUploadReqBandwidth(int32_t kbPerSecond);
    void SetDownloadReqBandwidth(int32_t kbPerSecond);
    // Right before a transfer.
    void ResetUploadWindowIfIdle();
    void ResetDownloadWindowIfIdle();
    // Right after a successful transfer of `bytes` over the wire.
    void ThrottleUpload(uint64_t bytes);
    void ThrottleDownload(uint64_t bytes);

    uint32_t GetUploadSpeed() const { return m_upload.speed; }
    uint32_t GetDownloadSpeed() const { return m_download.speed; }

private:
    struct Side {
        uint64_t inWindow = 0;  // bytes since the window started
        uint32_t speed = 0;     // KB/s; 0 = no limit
        uint64_t nextMs = 0;    // time until which the side is paid up
        uint64_t windowStartMs = 0;
        uint64_t windowResetMs = 0;  // last restart by the 4000 ms rule
    };
    void SetBandwidth(Side& side, int32_t kbPerSecond);
    void ResetIfIdle(Side& side);
    void Throttle(Side& side, uint64_t bytes, bool upload);

    IThrottleClock* m_clock;
    CGLLog* m_log = nullptr;
    std::mutex m_lock;
    Side m_upload, m_download;
};
