// A cloud home for the Java-based plug-ins: the S3 and Azure plug-ins linked
// into it and the Java sections of VTQConfig.ini written as the set-up writes
// them (the Java home, and the folder and jar list of the common jar and of
// each provider library), so that InitVTQ starts the process's VM with the
// installation's jars alone on the class path.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "TestSupport.h"

namespace javahome {

inline std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
inline std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The Java sections, each jar list ending in ";".
inline std::string JavaSections() {
    std::string text = "[JAVA_HOME]\nJavaHomePath=" NOX_JAVA_HOME "\n";
    const char* sections[][2] = {{"COMMON_CONFIG", NOX_JAVA_COMMON_JAR},
                                 {"AMAZONS3_CONFIG", NOX_JAVA_S3_JAR},
                                 {"AZURE_CONFIG", NOX_JAVA_AZURE_JAR}};
    for (auto& s : sections)
        text += std::string("[") + s[0] + "]\nHOMEPATH=" + FolderOf(s[1]) + "\nJAR_FILES=" + NameOf(s[1]) + ";\n";
    return text;
}

// Makes VTQ/Config below the home and writes VTQConfig.ini there; links the
// two Java-based plug-ins into the home. Answers false on a failure.
inline bool Prepare(const std::string& home) {
    for (const std::string& f : {home + "/VTQ", home + "/VTQ/Config"}) {
        if (mkdir(f.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    nox_test::WriteHostFile(home + "/VTQ/Config/VTQConfig.ini", JavaSections());
    for (const char* path : {NOX_S3_PLUGIN, NOX_AZURE_PLUGIN}) {
        if (symlink(path, (home + "/" + NameOf(path)).c_str()) != 0) return false;
    }
    return true;
}

}  // namespace javahome
