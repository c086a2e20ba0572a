#include "UpdateTexts.h"

#include "ExportGuard.h"
#include "TextTable.h"

namespace {

using text_table::Text;

constexpr Text kTexts[] = {
    {101, L"The update manager met an unexpected error. See %1 for details."},
    {102, L"The update was downloaded."},
    {103, L"There is not enough free disk space to download the update."},
    {104, L"The download could not be started. See %1 for details."},
    {105, L"The downloaded update is damaged: its checksum does not match."},
    {106, L"The downloaded update is not validly signed."},
    {107, L"Nox Backup"},
    // The packet download's results.
    {108, L"The updates folder of this product is not known."},
    {109, L"Check the update manager's installation and settings."},
    {110, L"The update was downloaded."},
    {111, L"The update download failed."},
    {112, L"The update download ended before the whole file had arrived."},
    {113, L"Nox Central Dashboard"},
    {114, L"Nox Web Server"},
    {115, L"Nox Update Manager"},
    {116, L"Nox Backup Console"},
    {117, L"Nox Central Virtual Standby"},
    {118, L"%1 update %2 was downloaded and is ready to install."},
    {6008, L"The download server cannot be reached. Check the server settings and the network connection."},
    {6010, L"The update information on the download server cannot be read."},
    {6038, L"The downloaded update information is not valid."},
    {6059, L"The update information from the download server is not validly signed."},
    {6060, L"The proxy server refused the credentials. Check the proxy settings."},
    {7130, L"The request to the download server %1 timed out."},
    {7131, L"Checking for updates ended."},
    {7132, L"No new updates are available."},
    {7133, L"The download server's address uses a protocol that is not supported."},
    {7134, L"cannot be resolved: check the server name, the proxy settings and the network."},
    {7135, L"The update download ended."},
    {7136, L"The update download failed."},
    {7137, L"The update download was cancelled."},
    {7138, L"Logging on to the download server failed."},
    {7139, L"The scheduled check for updates started."},
    {7140, L"The scheduled check for updates ended."},
    {7141, L"The update is being installed."},
    {7142,
     L"The download server %1 cannot be reached. Check that it is running and that the proxy settings and the server "
     L"name are correct."},
    {7143, L"The update could not be installed."},
    {7144, L"The computer must be restarted to finish installing the update."},
    {7145, L"The update manager started."},
    {7146, L"The network cannot be reached."},
    {7147, L"The download failed with error %1!u!. Contact technical support."},
    {7148, L"The download server answered."},
    {7149, L"The proxy settings were changed."},
    {7150, L"The download server requires authentication."},
    {7151, L"may be temporarily unavailable, or there is a network problem."},
    {7152, L"The proxy server requires authentication. Check the proxy settings and credentials."},
    {7153, L"The server refused the request. Check the proxy settings and credentials."},
    {7154, L"The update information was downloaded."},
    {7155, L"The update information could not be downloaded."},
    {7156, L"The update information is up to date."},
    {7157, L"The update file %1 is missing."},
    {7158, L"The update file %1 is damaged."},
    {7159, L"The connection with the download server %1 was ended."},
    {7160, L"The download server %1 asks for a client certificate."},
    {7161, L"The download server met an unexpected condition."},
    {7162, L"The update request is not valid."},
    {7163, L"The product is not managed by the update manager."},
    {7164, L"The answer of the download server %1 cannot be read."},
    {7165, L"ZQ Lumeno Unified Keystone"},
    {7166, L"ZQ Lumeno Vantor Reporting"},
    {7167, L"ZQ Lumeno Vantor VSphere"},
    {7168, L"ZQ Lumeno Vantor PYX"},
    {7169, L"ZQ Lumeno Vantor Common"},
    {7170, L"No new update of %1 is available."},
    {7171, L"The update information is unchanged: version %1 of %2 is the latest."},
    {7172,
     L"The operation failed with HTTP error code: 400. Verify that %1 is installed on your staging server and try "
     L"again. If %1 is installed and the problem persists, contact your network administrator."},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) DWORD UpdateTextsLoadString(DWORD id, wchar_t* buffer,
                                                                              DWORD capacity) {
    return plat::GuardCode(plat::kSilentExports, [&] { return text_table::LoadText(kTexts, id, buffer, capacity); });
}
