/*
 * Finds the file this library was loaded from and offers it to the framework's start-up as a
 * one-argument command line, next to two small writers to the wide error stream. GetArgv takes its
 * text from GetModulePath, which asks the dynamic loader once and keeps the answer.
 */
#include "VdiCommon/Unix/AppInit_Unix.h"

#include <dlfcn.h>

#include <iostream>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "ESS/Assert.h"

namespace VdiCommon
{
    namespace Unix
    {
        std::string GetDynamicLibraryPath(void* address)
        {
            Dl_info info = {};
            // dladdr reports failure with 0, unlike many C calls.
            if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr)
                return std::string();
            return info.dli_fname;
        }
    }

    namespace AppPath
    {
        const std::string& GetModulePath()
        {
            // Our own code's address: whatever loaded us and however, the
            // loader's record of this library is the one that holds it.
            static const std::string s_modulePath = [] {
                // A name such as "./libx.so" is relative to the directory current at this first
                // call. With "/opt/app" current and no links it becomes "/opt/app/libx.so", and a
                // later change of directory does not alter it.
                const std::string path = Unix::GetDynamicLibraryPath(reinterpret_cast<void*>(&GetModulePath));
                ESS_ASSERT(!path.empty());
                boost::system::error_code ec;
                const boost::filesystem::path canonical =
                    boost::filesystem::canonical(path, boost::filesystem::current_path(), ec);
                return ec ? path : canonical.string();
            }();
            return s_modulePath;
        }

        char** GetArgv()
        {
            // A copy, since argv holds pointers to writable characters. It is static, so the
            // pointers stay valid after the call. GetArgc does not count the closing null.
            static std::string s_arg = GetModulePath();
            static char* s_argv[] = {&s_arg[0], nullptr};
            return s_argv;
        }

        int GetArgc()
        {
            return 1;
        }
    }

    void Log(const std::wstring& source, const std::wstring& text)
    {
        std::wcerr << L"QmSharedUtils " << source << L": " << text << std::endl;
    }

    void LogError(const std::wstring& source, const std::wstring& text)
    {
        Log(source, L", err " + text);
    }
}
