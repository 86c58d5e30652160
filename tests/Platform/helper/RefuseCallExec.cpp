// Runs a program where one system call fails with a given errno, as under
// a seccomp profile that refuses it, or on a kernel without it. Built once
// for each such call, with REFUSED_CALL (the SYS_ number), REFUSED_ERRNO and
// WRAPPER_NAME (this program's name, for its messages) defined:
//     NoPidfdExec: pidfd_open fails with ENOSYS, as on a kernel before 5.3;
//     NoShmatExec: shmat fails with ENOMEM, as where no address space is left.
//     <name> <program> [<argument>...]
// The program is executed in place (no PATH search) with the environment as
// it is; the filter stays on it and on everything it starts. Only calls of
// the native architecture are filtered. Exit status 125, with the reason on
// standard error, where the filter cannot be installed; 127 where the
// program cannot be executed.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace
{
#if defined(__x86_64__)
    constexpr unsigned c_nativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned c_nativeArch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
    constexpr unsigned c_nativeArch = AUDIT_ARCH_I386;
#elif defined(__riscv) && __riscv_xlen == 64
    constexpr unsigned c_nativeArch = AUDIT_ARCH_RISCV64;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr unsigned c_nativeArch = AUDIT_ARCH_PPC64LE;
#elif defined(__s390x__)
    constexpr unsigned c_nativeArch = AUDIT_ARCH_S390X;
#else
#error "RefuseCallExec: the audit architecture of this target is not known"
#endif

    constexpr int c_noFilter = 125;
    constexpr int c_noExec = 127;

    sock_filter Stmt(unsigned short code, unsigned k)
    {
        return sock_filter{code, 0, 0, k};
    }

    sock_filter Jump(unsigned short code, unsigned k, unsigned char ifTrue, unsigned char ifFalse)
    {
        return sock_filter{code, ifTrue, ifFalse, k};
    }

    bool InstallFilter()
    {
        sock_filter filter[] = {
            Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            Jump(BPF_JMP | BPF_JEQ | BPF_K, c_nativeArch, 0, 3), // another architecture: allowed
            Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            Jump(BPF_JMP | BPF_JEQ | BPF_K, REFUSED_CALL, 0, 1),
            Stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (REFUSED_ERRNO & SECCOMP_RET_DATA)),
            Stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};

        // Lets a process without CAP_SYS_ADMIN install the filter.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        {
            std::fprintf(stderr, "%s: PR_SET_NO_NEW_PRIVS: %s\n", WRAPPER_NAME, std::strerror(errno));
            return false;
        }
        if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0)
            return true;
        // Kernels before 3.17 know the filter only through prctl.
        if (errno == ENOSYS && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0)
            return true;
        std::fprintf(stderr, "%s: seccomp filter: %s\n", WRAPPER_NAME, std::strerror(errno));
        return false;
    }
}

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: %s <program> [<argument>...]\n", WRAPPER_NAME);
        return c_noExec;
    }
    if (!InstallFilter())
        return c_noFilter;
    execv(argv[1], argv + 1);
    std::fprintf(stderr, "%s: cannot execute '%s': %s\n", WRAPPER_NAME, argv[1], std::strerror(errno));
    return c_noExec;
}
