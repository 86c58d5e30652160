#pragma once

#include <string>

#include <boost/filesystem/path.hpp>
#include <stdlib.h>

#include "AppUtils/AppConfigTestDir.h"
#include "TesselAppSetup/AppSetupParams.h"

// The plug-in's folder in a temporary directory (see AppConfigTestDir), with
// the user's data folder and the temporary folder, where the fallback debug
// log goes, below it. The set-up exists once per process, so each test makes
// at most one.
class AppSetupTestDir : public AppConfigTestDir
{
protected:
    AppSetupTestDir() : m_dataHome(m_dir / "data")
    {
        Keep("XDG_DATA_HOME", m_oldDataHome);
        Keep("TMPDIR", m_oldTmp);
        ::setenv("XDG_DATA_HOME", m_dataHome.c_str(), 1);
        ::setenv("TMPDIR", m_dir.c_str(), 1);
    }

    ~AppSetupTestDir() override
    {
        Restore("XDG_DATA_HOME", m_oldDataHome);
        Restore("TMPDIR", m_oldTmp);
    }

    // What the plug-in passes.
    TesselAppSetup::AppSetupParams PluginParams() const
    {
        return VdiParams(AppUtils::TesselAppMode::VdiModule, TesselAppSetup::VdiMode::Citrix);
    }

    TesselAppSetup::AppSetupParams VdiParams(AppUtils::TesselAppMode mode, TesselAppSetup::VdiMode vdi) const
    {
        return TesselAppSetup::AppSetupParams(L"config.ini", L"", L"", mode, vdi, m_exe.parent_path());
    }

    boost::filesystem::path DebugLog() const { return m_dir / "debug_log_plugin.txt"; }

    const boost::filesystem::path m_dataHome;

private:
    static void Keep(const char* name, boost::optional<std::string>& old)
    {
        if (const char* p = ::getenv(name))
            old = std::string(p);
    }

    static void Restore(const char* name, const boost::optional<std::string>& old)
    {
        if (old)
            ::setenv(name, old->c_str(), 1);
        else
            ::unsetenv(name);
    }

    boost::optional<std::string> m_oldDataHome;
    boost::optional<std::string> m_oldTmp;
};
