// A stand-in for the plug-in `Sonvale`, built as libSonvale.so for the proxy
// loader's tests. It exports `DOpen` ... `DGetLastError`, each calling this
// library's own `DriverOpen` ... `DriverGetLastError`, as the plug-in does.
//
// Every call appends a line to the file named by SONVALE_FAKE_PLUGIN_RECORD:
// "<folder of this library> <name> <argument pointers>", so a test sees which
// copy answered, through which function and with which arguments.
//
// SONVALE_FAKE_PLUGIN, read at each call, says how each `D*` name answers:
// "DInfo=1004;DOpen=throw:text;DPoll=throw-other" (a status, a
// std::runtime_error with the text, or an int, which is no std::exception,
// thrown from the `Driver*` function); 0 for names not listed.
//
// A `D*` call that comes back into this library while another one runs means
// that its `Driver*` call reached the loader instead: recorded as
// "<folder> <name> re-entered" and answered with c_reentered, rather than
// recursing until the stack ends.

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include "Citrix/QmVirtChannel/IcaVdApi.h"

#define FAKE_EXPORT __attribute__((visibility("default")))

namespace
{
    constexpr int c_reentered = 99;

    int g_depth = 0;

    std::string OwnFolder()
    {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr)
            return "?";
        const std::string path = info.dli_fname;
        return path.substr(0, path.rfind('/'));
    }

    void Record(const std::string& text)
    {
        const char* pPath = std::getenv("SONVALE_FAKE_PLUGIN_RECORD");
        if (pPath == nullptr)
            return;
        const std::string line = OwnFolder() + " " + text + "\n";
        const int fd = ::open(pPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        if (::write(fd, line.data(), line.size()) < 0)
        {
            // The test sees the line missing.
        }
        ::close(fd);
    }

    std::string Call(const char* name, std::initializer_list<const void*> args)
    {
        std::string text = name;
        for (const void* arg : args)
        {
            char pointer[32];
            std::snprintf(pointer, sizeof(pointer), " %p", arg);
            text += pointer;
        }
        return text;
    }

    int Answer(const std::string& name)
    {
        const char* pSpec = std::getenv("SONVALE_FAKE_PLUGIN");
        const std::string spec = pSpec != nullptr ? pSpec : "";
        size_t pos = 0;
        while (pos < spec.size())
        {
            size_t end = spec.find(';', pos);
            if (end == std::string::npos)
                end = spec.size();
            const std::string entry = spec.substr(pos, end - pos);
            pos = end + 1;
            if (entry.compare(0, name.size() + 1, name + "=") != 0)
                continue;
            const std::string value = entry.substr(name.size() + 1);
            if (value.compare(0, 6, "throw:") == 0)
                throw std::runtime_error(value.substr(6));
            if (value == "throw-other")
                throw 7;
            return std::atoi(value.c_str());
        }
        return 0;
    }

    class Depth
    {
    public:
        Depth() { ++g_depth; }
        ~Depth() { --g_depth; }
        Depth(const Depth&) = delete;
        Depth& operator=(const Depth&) = delete;
    };

    // driver: the call of this library's own Driver* function, made as
    // the plug-in makes it.
    template <typename Driver>
    int Entry(const char* name, std::initializer_list<const void*> args, Driver driver)
    {
        if (g_depth != 0)
        {
            Record(std::string(name) + " re-entered");
            return c_reentered;
        }
        const Depth depth;
        Record(Call(name, args));
        return driver();
    }
}

extern "C" {

FAKE_EXPORT int DriverOpen(VD* pVd, VDOPEN* pOpen, unsigned short* pSize)
{
    Record(Call("DriverOpen", {pVd, pOpen, pSize}));
    return Answer("DOpen");
}

FAKE_EXPORT int DriverClose(VD* pVd, DLLCLOSE* pClose, unsigned short* pSize)
{
    Record(Call("DriverClose", {pVd, pClose, pSize}));
    return Answer("DClose");
}

FAKE_EXPORT int DriverInfo(VD* pVd, DLLINFO* pInfo, unsigned short* pSize)
{
    Record(Call("DriverInfo", {pVd, pInfo, pSize}));
    return Answer("DInfo");
}

FAKE_EXPORT int DriverPoll(VD* pVd, DLLPOLL* pPoll, unsigned short* pSize)
{
    Record(Call("DriverPoll", {pVd, pPoll, pSize}));
    return Answer("DPoll");
}

FAKE_EXPORT int DriverQueryInformation(VD* pVd, VDQUERYINFORMATION* pInfo, unsigned short* pSize)
{
    Record(Call("DriverQueryInformation", {pVd, pInfo, pSize}));
    return Answer("DQueryInformation");
}

FAKE_EXPORT int DriverSetInformation(VD* pVd, VDSETINFORMATION* pInfo, unsigned short* pSize)
{
    Record(Call("DriverSetInformation", {pVd, pInfo, pSize}));
    return Answer("DSetInformation");
}

FAKE_EXPORT int DriverGetLastError(VD* pVd, VDLASTERROR* pError)
{
    Record(Call("DriverGetLastError", {pVd, pError}));
    return Answer("DGetLastError");
}

FAKE_EXPORT int DOpen(VD* pVd, VDOPEN* pOpen, unsigned short* pSize)
{
    return Entry("DOpen", {pVd, pOpen, pSize}, [=] { return DriverOpen(pVd, pOpen, pSize); });
}

FAKE_EXPORT int DClose(VD* pVd, DLLCLOSE* pClose, unsigned short* pSize)
{
    return Entry("DClose", {pVd, pClose, pSize}, [=] { return DriverClose(pVd, pClose, pSize); });
}

FAKE_EXPORT int DInfo(VD* pVd, DLLINFO* pInfo, unsigned short* pSize)
{
    return Entry("DInfo", {pVd, pInfo, pSize}, [=] { return DriverInfo(pVd, pInfo, pSize); });
}

FAKE_EXPORT int DPoll(VD* pVd, DLLPOLL* pPoll, unsigned short* pSize)
{
    return Entry("DPoll", {pVd, pPoll, pSize}, [=] { return DriverPoll(pVd, pPoll, pSize); });
}

FAKE_EXPORT int DQueryInformation(VD* pVd, VDQUERYINFORMATION* pInfo, unsigned short* pSize)
{
    return Entry("DQueryInformation", {pVd, pInfo, pSize},
                 [=] { return DriverQueryInformation(pVd, pInfo, pSize); });
}

FAKE_EXPORT int DSetInformation(VD* pVd, VDSETINFORMATION* pInfo, unsigned short* pSize)
{
    return Entry("DSetInformation", {pVd, pInfo, pSize}, [=] { return DriverSetInformation(pVd, pInfo, pSize); });
}

FAKE_EXPORT int DGetLastError(VD* pVd, VDLASTERROR* pError)
{
    return Entry("DGetLastError", {pVd, pError}, [=] { return DriverGetLastError(pVd, pError); });
}

}  // extern "C"
