// Stands in for the media bridge: writes how it was started into
// "launch.record" in its working directory, then waits to be killed.
//     argv=<argument>             one line per argument, argv[0] first
//     cwd=<working directory>
//     LD_LIBRARY_PATH=<value>     only when it is set
//     TMPDIR=<value>              only when it is set
//     pid=<its process id>
//     ppid=<its parent's id at start>
// The file appears whole (written aside, then renamed), so a reader that sees
// it reads all of it. A test that fails before killing it leaves it to end by
// itself after c_lifeLimitSec.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace
{
    const unsigned c_lifeLimitSec = 120;
}

int main(int argc, char** argv)
{
    std::string cwd(4096, '\0');
    if (getcwd(&cwd[0], cwd.size()) == nullptr)
        return 2;
    cwd.resize(cwd.find('\0'));

    {
        std::ofstream out("launch.record.part", std::ios::trunc);
        for (int i = 0; i < argc; ++i)
            out << "argv=" << argv[i] << "\n";
        out << "cwd=" << cwd << "\n";
        for (const char* name : {"LD_LIBRARY_PATH", "TMPDIR"})
        {
            if (const char* value = std::getenv(name))
                out << name << "=" << value << "\n";
        }
        out << "pid=" << getpid() << "\n";
        out << "ppid=" << getppid() << "\n";
        if (!out)
            return 2;
    }
    if (std::rename("launch.record.part", "launch.record") != 0)
        return 2;

    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    alarm(c_lifeLimitSec);
    for (;;)
        pause();
}
