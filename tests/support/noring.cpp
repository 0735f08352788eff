// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a program where the system refuses io_uring, as a container's seccomp
// profile does (EPERM) or a kernel built without it (ENOSYS):
//   zfm_noring EPERM|ENOSYS PROGRAM [ARGUMENT...]
// Exit 77 where no such filter can be set here.
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define NORING_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define NORING_ARCH AUDIT_ARCH_AARCH64
#endif

int main(int argc, char *argv[])
{
    const int error = argc < 3                ? 0
        : std::strcmp(argv[1], "EPERM") == 0  ? EPERM
        : std::strcmp(argv[1], "ENOSYS") == 0 ? ENOSYS
                                              : 0;
    if (error == 0) {
        std::fputs("usage: zfm_noring EPERM|ENOSYS PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
#if defined(NORING_ARCH) && defined(__NR_io_uring_setup)
    // The three io_uring calls fail with the error; everything else, and
    // every call of another architecture's numbering, goes through.
    std::array<sock_filter, 9> filter{{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NORING_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_register, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
    }};
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::fprintf(stderr, "zfm_noring: no seccomp filter here: %s\n", std::strerror(errno));
        return 77;
    }
    ::execv(argv[2], argv + 2);
    std::fprintf(stderr, "zfm_noring: cannot run %s: %s\n", argv[2], std::strerror(errno));
    return 127;
#else
    std::fputs("zfm_noring: no seccomp filter for this architecture\n", stderr);
    return 77;
#endif
}
