// What libPatchCommands.so exports, as the dynamic symbol table shows it.
#include <cstdio>
#include <set>

#include "UpdateFixture.h"

namespace {

std::string DynamicSymbols() {
    const std::string command =
        "nm -D --defined-only -C '" + nox_test::ProgramFolder() + "/libPatchCommands.so' 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

TEST(PatchCommandsExports, EveryExportOfTheLibrary) {
    const std::string symbols = DynamicSymbols();
    if (symbols.empty()) GTEST_SKIP() << "nm or libPatchCommands.so missing";
    const char* const names[] = {
        // The exported globals.
        " gszCurrentProduct",
        " gszDownloadServerName",
        " gszProductRelease",
        " gszNPMLogPath",
        " gszUpdateTextsdll",
        " ghMessageTextsdll",
        " gszLastUpdatedDate",
        " gszLastUpdatedTime",
        " giContext",
        " giUIResponseForScheduleJob",
        " g_hUIResponseReceivedEvent",
        " gimessageShown",
        " giRebootRequired",
        " g_IsLOG",
        " g_CriticalSection",
        " g_ErrorHandleCrticalSection",
        " g_CallBackCriticalSection",
        " g_dwApplicationLastError",
        " g_dwCommandBaseLastError",
        " g_vecCommandBaseError",
        " g_pfnPatchManagerServiceCallBack",
        " gvantorAppsMap",
        " g_DownloadBufSize",
        " g_hDownloadEvent",
        " g_hWriteFileCompletedEvent",
        " g_bIsDeleteStatusXml",
        " gszPatchElements",
        " gszPackageAttributes",
        " gszReleaseAttributes",
        " gszComponentAttributes",
        " gszDownloadedOnAttributes",
        // C functions.
        " WriteDebugMessages",
        " LogFile",
        " WriteActivityLog",
        " WriteActivityLogMSG",
        // Settings, log and error state.
        " GetKROPath(",
        " GetExecutingModulePath(",
        " GetNoxHomePath(",
        " GetVantorHomePath(",
        " GetKROSettingsINIPath(",
        " GetKROSettingsINIPath2(",
        " GetProtocolSelected(",
        " GetInstalledPatchVersion()",
        " GetInstalledPatchVersion(std::",
        " IsManagedByVantor(",
        " SetManagedByVantor(",
        " GetProgramFilesDir(",
        " TrimTailBackSlash(",
        " AppendBackSlash(",
        " GetNPMLogPath(",
        " KroGetLastError(",
        " KroSetLastError(",
        " SetLastCommandBaseError(",
        " GetFirstCommandBaseError(",
        " GetLastCommandBaseError(",
        // Activity records and texts.
        " WriteVantorKROActivityLog(",
        " WriteNoxKROActivityLog(",
        " GetVantorMessage(",
        " GetVantorMessageFromUpdateTexts(",
        " GetVantorAppNameFromMap(",
        " LoadMessageTextsDll(",
        " LoadUpdateTextsDll(",
        " GetResourceModuleName(",
        " GetProductLangID(",
        " GetProductLangFromID(",
        " GetLocalOSLangID(",
        " GetProductLanguageWithANSICodePage(",
        " GetISOABBRCountryCode(",
        // The file wrapper.
        " CFileManager::CFileManager(",
        " CFileManager::~CFileManager(",
        " CFileManager::CreateFileW(",
        " CFileManager::OpenFile(",
        " CFileManager::SetMode(",
        " CFileManager::ReadFile(",
        " CFileManager::SetFileOffset(",
        " CFileManager::Close(",
        " CFileManager::WriteToFile(",
        " CFileManager::DeleteFileW(",
        " CFileManager::IsFileAlreadyExists(unsigned int*)",
        " CFileManager::IsFileAlreadyExists(std::",
        " CFileManager::GetFileProperty(FILE_PROPERTY_NAME)",
        " CFileManager::GetFileProperty(FILE_PROPERTY_NAME, wchar_t*)",
        // Utilities.
        " InitializeJobInfo(",
        " SetPatchManagerServiceCallBack(",
        " GetUniqueDateFormat(",
        " ConvertPublishedDateToPMLocale(",
        " GetPMLocaleSpecificCurrentDateTime(",
        " Split(",
        " FreeSplitsOutput(",
        " WCHAR2CHAR(",
        " TCHAR2WCHAR(",
        // Source and status paths.
        " GetPathOnSource(",
        " GetPatchesRootPath(",
        " GetEncryptedLocalAvailableXMLFilePath(",
        " GetAvailablePatchesInfoXmlFilePath(",
        " GetDownloadedPatchesInfoXmlFilePath(",
        " GetLatestPatchVerNumFromStatusXml(",
        // Reports.
        " CReportGenerator::GenerateStatusXml(",
        " CReportGenerator::GenerateReport(",
        " CReportGenerator::GenerateCheckUpdateReport(",
        " CReportGenerator::GenerateDownloadedReport(",
        " CReportGenerator::GenerateInstalledReport(",
        " CReportGenerator::GetStatusXmlBasePath(",
        " CReportGenerator::GetReportXmlBasePath(",
        " CReportGenerator::CheckIfRebootRequiredBasedOnLastRebootUpdateVersion(",
        // The downloader's interface and factory.
        " IDownloader::IDownloader()",
        " IDownloader::IDownloader(IDownloader const&)",
        " IDownloader::operator=(",
        " IDownloader::~IDownloader()",
        " IDownloader::SetDownloadTarget(",
        " vtable for IDownloader",
        " CDownloadManager::CDownloadManager()",
        " CDownloadManager::CreateDownloader(",
        " vtable for CDownloadManager",
        // The commands.
        " ICommandBase::ICommandBase()",
        " ICommandBase::ICommandBase(ICommandBase const&)",
        " ICommandBase::operator=(",
        " ICommandBase::~ICommandBase()",
        " vtable for ICommandBase",
        " CCheckUpdates::CCheckUpdates()",
        " CCheckUpdates::CCheckUpdates(CCheckUpdates const&)",
        " CCheckUpdates::operator=(",
        " CCheckUpdates::~CCheckUpdates()",
        " CCheckUpdates::Initialise(",
        " CCheckUpdates::Execute(",
        " CCheckUpdates::GetCommand(",
        " CCheckUpdates::CreateDownloader(",
        " CCheckUpdates::IsEnvironmentOk(",
        " CCheckUpdates::FillProductInfo(",
        " CCheckUpdates::IsPatchAlreadyDownloaded(",
        " CCheckUpdates::IsPatchAlreadyInstalled(",
        " CCheckUpdates::GetXMLResource(",
        " CCheckUpdates::IsSignValid(",
        " CCheckUpdates::CalculateExistingFileCheckSum(",
        " CCheckUpdates::UpdateLastModifiedDateAndTimeInKROSettingINI(",
        " CCheckUpdates::DeleteEntryFromDownloadXMLFile(",
        " CCheckUpdates::DeletePatchInfoFromDownloadXMLFile(",
        " vtable for CCheckUpdates",
        " CDownload::CDownload()",
        " CDownload::CDownload(CDownload const&)",
        " CDownload::operator=(",
        " CDownload::~CDownload()",
        " CDownload::Initialise(",
        " CDownload::Execute(",
        " CDownload::GetCommand(",
        " CDownload::IsEnvironmentOk(",
        " CDownload::CreateDownloader(",
        " CDownload::DownloadPatches(",
        " CDownload::CheckDiskSpaceBeforeDownload(",
        " CDownload::GetPatchFilePath(",
        " CDownload::CalculateExistingFileCheckSum(",
        " CDownload::IsSignValid(",
        " CDownload::UpdateDownloadXMLFile(",
        " CDownload::InsertPatchInfoToDownloadXMLFile(",
        " CDownload::UpdatePatchInfoToDownloadXMLFile(",
        " CDownload::UpdateStatusXMLFile(",
        " vtable for CDownload",
    };
    for (const char* name : names) EXPECT_NE(std::string::npos, symbols.find(name)) << name;
    // The shared records and XML helpers stay inside.
    for (const char* name : {"XmlLoadFromFile", "CProductList::", "CPatchInfo::", "XmlSave"})
        EXPECT_EQ(std::string::npos, symbols.find(name)) << name;
}

}  // namespace
