/*
 * Confines the calling process in two stages that write to the same report. The network namespace
 * comes first, while there is a single thread; apply_lab_sandbox then sets limits and
 * no_new_privs, drops capabilities, restricts paths with Landlock and installs a seccomp filter.
 * That order matters, because later steps rely on earlier ones and take away files and calls those
 * needed. A step that fails puts its reason in `skipped` and the next still runs, so the caller
 * learns what holds only from the report. Landlock and seccomp cannot be lifted again once
 * applied.
 */
#include "corvane_backtester/workers/lab_sandbox.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>

// Kernel headers older than the running kernel lack the later Landlock rights.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
// Nor the later metadata calls, whose numbers are the same on every architecture we build for.
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif
#ifndef SYS_setxattrat
#define SYS_setxattrat 463
#endif
#ifndef SYS_removexattrat
#define SYS_removexattrat 466
#endif

namespace corvane::workers {

namespace fs = std::filesystem;

namespace {

std::string sandbox_errno_text(std::string_view what, int code) {
    return std::string(what) + ": " + std::strerror(code);
}

// ---- Network namespace --------------------------------------------------------------------------

// ---- Resource limits ----------------------------------------------------------------------------

// Tasks (threads count) that the real user already runs: RLIMIT_NPROC counts them all.
std::uint64_t tasks_of_user(uid_t uid) {
    // Counts the entries of /proc/<pid>/task for each process the user owns, one per thread:
    // processes with 1, 4 and 2 threads give 7. It needs /proc, so it has to run before Landlock
    // closes off unlisted folders.
    std::uint64_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only the all-digit names in /proc are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        // A process may end between the listing and this call; it is then left out and the walk
        // goes on.
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != uid) continue;
        std::error_code task_ec;
        for (fs::directory_iterator t(it->path() / "task", task_ec), tend; !task_ec && t != tend;
             t.increment(task_ec)) {
            ++count;
        }
    }
    return count;
}

bool set_limit(int resource, std::uint64_t value) {
    // Soft and hard limit get the same value, so an unprivileged process cannot raise it again.
    // Without privilege, a value above the present hard limit makes the call fail.
    const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    return ::setrlimit(resource, &limit) == 0;
}

// ---- Landlock -----------------------------------------------------------------------------------

struct LandlockRulesetAttr {
    // Laid out as the kernel reads it, eight bytes a field in order of appearance, so that it does
    // not depend on how many fields the installed header knows. apply_landlock passes only a
    // leading part of it on older ABIs.
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};

constexpr std::uint64_t kLandlockNetBindTcp = 1ULL << 0;
constexpr std::uint64_t kLandlockNetConnectTcp = 1ULL << 1;
constexpr std::uint64_t kLandlockScopeAbstractUnix = 1ULL << 0;
constexpr std::uint64_t kLandlockScopeSignal = 1ULL << 1;

constexpr std::uint64_t kReadAccess =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// The rights that make sense on something that is not a directory. The kernel refuses a rule that
// gives a plain file any of the directory rights.
constexpr std::uint64_t kFileOnlyAccess = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                          LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                          LANDLOCK_ACCESS_FS_IOCTL_DEV;

std::uint64_t landlock_fs_rights(long abi) {
    // MAKE_SYM is bit 12, so shifting it once and subtracting one sets bits 0 to 12 (0x1fff). A
    // ruleset naming a right the running ABI does not know would be refused whole, hence the steps
    // below.
    std::uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // the thirteen rights of ABI 1
    if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    return rights;
}

bool add_landlock_path(int ruleset, const fs::path& path, std::uint64_t access, std::uint64_t handled) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return false;  // a folder that does not exist grants nothing
    struct stat st {};
    // A listed file loses the directory rights here: kReadAccess shrinks to execute and read file,
    // without read dir.
    if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) access &= kFileOnlyAccess;
    landlock_path_beneath_attr rule{};
    // The kernel rejects a rule holding a right its ruleset does not handle, so the access is cut
    // down to the handled ones.
    rule.allowed_access = access & handled;
    rule.parent_fd = fd;
    const long rc = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    ::close(fd);
    return rc == 0;
}

void apply_landlock(const LabSandboxPaths& paths, LabSandboxReport& report) {
    // With this flag the call makes no ruleset: it answers the ABI version, or -1 where Landlock
    // is absent or disabled.
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) {
        report.skipped.push_back("landlock (" + sandbox_errno_text("el núcleo no lo ofrece", errno) + ")");
        return;
    }
    LandlockRulesetAttr attr{};
    attr.handled_access_fs = landlock_fs_rights(abi);
    // The size grows with the ABI: 8 bytes up to ABI 3, 16 with the network field for 4 and 5, and
    // 24 with the scopes from 6 on.
    std::size_t size = offsetof(LandlockRulesetAttr, handled_access_net);
    if (abi >= 4) {
        attr.handled_access_net = kLandlockNetBindTcp | kLandlockNetConnectTcp;
        size = offsetof(LandlockRulesetAttr, scoped);
    }
    if (abi >= 6) {
        attr.scoped = kLandlockScopeAbstractUnix | kLandlockScopeSignal;
        size = sizeof attr;
    }
    const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (ruleset < 0) {
        report.skipped.push_back("landlock (" + sandbox_errno_text("no se pudo crear el conjunto de reglas", errno) +
                                 ")");
        return;
    }
    // Whatever is handled and not granted by a rule is denied, so a path that cannot be added
    // stays out of reach.
    for (const fs::path& p : paths.read_only) add_landlock_path(ruleset, p, kReadAccess, attr.handled_access_fs);
    for (const fs::path& p : paths.writable) {
        add_landlock_path(ruleset, p, attr.handled_access_fs, attr.handled_access_fs);
    }
    // Needs no_new_privs or CAP_SYS_ADMIN, and acts on the calling thread and on what it starts
    // afterwards.
    const long rc = ::syscall(SYS_landlock_restrict_self, ruleset, 0);
    // Kept before close, which may overwrite errno.
    const int saved = errno;
    ::close(ruleset);
    if (rc != 0) {
        report.skipped.push_back("landlock (" + sandbox_errno_text("no se pudo aplicar", saved) + ")");
        return;
    }
    report.applied.push_back("landlock");
}

// ---- Capabilities -------------------------------------------------------------------------------

// The highest capability number of the running kernel, which may know more than our headers.
int last_capability() {
    std::ifstream in("/proc/sys/kernel/cap_last_cap");
    int last = -1;
    // An unreadable or negative value falls back to the highest capability the headers know.
    if (in >> last && last >= 0) return last;
    return CAP_LAST_CAP;
}

// Root keeps nearly every capability unless they are given up; an ordinary user holds none and
// cannot shrink its bounding set, which no new privileges already keeps from ever mattering.
void drop_capabilities(LabSandboxReport& report) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, held) != 0) {
        report.skipped.push_back("capabilities (" + sandbox_errno_text("capget", errno) + ")");
        return;
    }
    // Capabilities fill two 32-bit words: number 40 is bit 8 of the second. Both must be zero for
    // the process to hold none.
    const bool holds_any = held[0].permitted != 0 || held[1].permitted != 0;
    std::string failed;
    const int last = last_capability();
    for (int cap = 0; cap <= last && failed.empty(); ++cap) {
        // EINVAL means a number this kernel does not have, and EPERM is expected from a process
        // that holds nothing; neither is a failure. The first other error ends the loop.
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL && (holds_any || errno != EPERM)) {
            failed = sandbox_errno_text("PR_CAPBSET_DROP", errno);
        }
    }
    // EINVAL here comes from a kernel without ambient capabilities, which leaves nothing to clear.
    if (failed.empty() && ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
        failed = sandbox_errno_text("PR_CAP_AMBIENT_CLEAR_ALL", errno);
    }
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    header = {_LINUX_CAPABILITY_VERSION_3, 0};
    // Comes after the bounding set, because dropping from that set needs CAP_SETPCAP, which this
    // call gives up. It runs even after an earlier failure, so the held sets are still emptied,
    // and the first error is the one kept.
    if (::syscall(SYS_capset, &header, none) != 0 && failed.empty()) failed = sandbox_errno_text("capset", errno);
    if (failed.empty()) {
        report.applied.push_back("capabilities");
    } else {
        report.skipped.push_back("capabilities (" + failed + ")");
    }
}

// ---- seccomp ------------------------------------------------------------------------------------

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kAuditArch = 0;
#endif

// Arguments are 64 bits wide but the filter loads 32 at a time. On these little-endian machines
// the low half comes first: argument 0 is at offset 16, argument 1 at 24 with its high half at 28.
constexpr std::uint32_t kArg0Low = offsetof(seccomp_data, args);
constexpr std::uint32_t kArg1Low = offsetof(seccomp_data, args) + 8;
constexpr std::uint32_t kArg1High = offsetof(seccomp_data, args) + 12;

sock_filter bpf_stmt(std::uint16_t code, std::uint32_t k) { return sock_filter{code, 0, 0, k}; }
// `jt` and `jf` count the instructions to skip when the test is true or false, 0 being the next
// one. Adding or removing an instruction inside a block means recounting the jumps that cross it.
sock_filter bpf_jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
    return sock_filter{code, jt, jf, k};
}

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
// The low 16 bits of the action carry the errno, so a refused call fails with EPERM in the caller
// and the process goes on.
constexpr std::uint32_t kDenyPerm = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

// Calls refused outright: new sockets, new processes and programs, tracing, namespaces and
// mounts, kernel modules and clocks, raised limits, signals by thread id, io_uring (which runs
// calls past this filter), file handles (which reach files past Landlock) and changes to a file's
// modes, owners, times and extended attributes (which Landlock does not cover).
const long kDeniedCalls[] = {
    SYS_socket,
    SYS_socketpair,
    SYS_execve,
    SYS_execveat,
#ifdef SYS_fork
    SYS_fork,
#endif
#ifdef SYS_vfork
    SYS_vfork,
#endif
    SYS_ptrace,
    SYS_process_vm_readv,
    SYS_process_vm_writev,
    SYS_unshare,
    SYS_setns,
    SYS_mount,
    SYS_umount2,
    SYS_pivot_root,
    SYS_chroot,
    SYS_open_tree,
    SYS_move_mount,
    SYS_fsopen,
    SYS_fsconfig,
    SYS_fsmount,
    SYS_fspick,
    SYS_kexec_load,
    SYS_kexec_file_load,
    SYS_init_module,
    SYS_finit_module,
    SYS_delete_module,
    SYS_reboot,
    SYS_swapon,
    SYS_swapoff,
    SYS_bpf,
    SYS_perf_event_open,
    SYS_userfaultfd,
    SYS_keyctl,
    SYS_add_key,
    SYS_request_key,
    SYS_tkill,
    SYS_rt_sigqueueinfo,
    SYS_rt_tgsigqueueinfo,
    SYS_pidfd_open,
    SYS_pidfd_send_signal,
    SYS_pidfd_getfd,
    SYS_io_uring_setup,
    SYS_io_uring_enter,
    SYS_io_uring_register,
    SYS_sethostname,
    SYS_setdomainname,
    SYS_settimeofday,
    SYS_clock_settime,
    SYS_adjtimex,
    SYS_quotactl,
    SYS_acct,
    SYS_setrlimit,
    SYS_name_to_handle_at,
    SYS_open_by_handle_at,
#ifdef SYS_iopl
    SYS_iopl,
#endif
#ifdef SYS_ioperm
    SYS_ioperm,
#endif
#ifdef SYS_chmod
    SYS_chmod,
#endif
    SYS_fchmod,
    SYS_fchmodat,
    SYS_fchmodat2,
#ifdef SYS_chown
    SYS_chown,
#endif
    SYS_fchown,
#ifdef SYS_lchown
    SYS_lchown,
#endif
    SYS_fchownat,
#ifdef SYS_utime
    SYS_utime,
#endif
#ifdef SYS_utimes
    SYS_utimes,
#endif
#ifdef SYS_futimesat
    SYS_futimesat,
#endif
    SYS_utimensat,
    SYS_setxattr,
    SYS_lsetxattr,
    SYS_fsetxattr,
    SYS_setxattrat,
    SYS_removexattr,
    SYS_lremovexattr,
    SYS_fremovexattr,
    SYS_removexattrat,
};

// Builds the filter as a straight run of blocks, where the first return reached decides. Jumps
// leave the loaded call number alone, so the refusals share one load; a block that follows one
// loading an argument loads the number again. `self` is written into the program, so it must be
// the pid of the process that installs it.
std::vector<sock_filter> seccomp_program(pid_t self) {
    std::vector<sock_filter> p;
    const auto pid = static_cast<std::uint32_t>(self);
    p.push_back(bpf_stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    // Call numbers mean something only for one architecture. A match skips the kill; a call made
    // through another table, such as the 32-bit one on x86-64, ends the process.
    p.push_back(bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
    p.push_back(bpf_stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    p.push_back(bpf_stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
    // The x32 call table would offer every refused call again under other numbers.
    p.push_back(bpf_jump(BPF_JMP | BPF_JSET | BPF_K, 0x40000000u, 0, 1));
    p.push_back(bpf_stmt(BPF_RET | BPF_K, kDenyPerm));
#endif
    // Two instructions per call: a match falls into the refusal, anything else skips it and meets
    // the next test.
    for (const long call : kDeniedCalls) {
        p.push_back(bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
        p.push_back(bpf_stmt(BPF_RET | BPF_K, kDenyPerm));
    }
    // clone3 hides its flags behind a pointer: answered as missing, so that the C library falls
    // back to clone, whose flags are checked below.
    p.push_back(bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1));
    p.push_back(bpf_stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)));
    // Threads only.
    p.push_back(bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 4));
    // The flags are the first argument, and CLONE_THREAD lies in its low half. With the bit set
    // the call is allowed, without it refused; other calls jump over these four instructions.
    p.push_back(bpf_stmt(BPF_LD | BPF_W | BPF_ABS, kArg0Low));
    p.push_back(bpf_jump(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1));
    p.push_back(bpf_stmt(BPF_RET | BPF_K, kAllow));
    p.push_back(bpf_stmt(BPF_RET | BPF_K, kDenyPerm));
    // No typing into a terminal, whichever descriptor reaches it.
    p.push_back(bpf_stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    // Any other call skips the five instructions of this block.
    p.push_back(bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 5));
    p.push_back(bpf_stmt(BPF_LD | BPF_W | BPF_ABS, kArg1Low));
    // TIOCSTI jumps over the next test onto the refusal; TIOCLINUX falls into it; other requests
    // skip it and are allowed.
    p.push_back(bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, TIOCSTI, 1, 0));
    p.push_back(bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, TIOCLINUX, 0, 1));
    p.push_back(bpf_stmt(BPF_RET | BPF_K, kDenyPerm));
    p.push_back(bpf_stmt(BPF_RET | BPF_K, kAllow));
    // Signals only to this process.
    for (const long call : {static_cast<long>(SYS_kill), static_cast<long>(SYS_tgkill)}) {
        p.push_back(bpf_stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        p.push_back(bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 4));
        p.push_back(bpf_stmt(BPF_LD | BPF_W | BPF_ABS, kArg0Low));
        // Both calls take the process id first, so signals to the process's own threads through
        // tgkill pass. A pid of 0, -1 or a negative group id does not match and is refused.
        p.push_back(bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, pid, 0, 1));
        p.push_back(bpf_stmt(BPF_RET | BPF_K, kAllow));
        p.push_back(bpf_stmt(BPF_RET | BPF_K, kDenyPerm));
    }
    // Limits may be read, never set.
    p.push_back(bpf_stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    p.push_back(bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_prlimit64, 0, 6));
    p.push_back(bpf_stmt(BPF_LD | BPF_W | BPF_ABS, kArg1Low));
    p.push_back(bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3));
    p.push_back(bpf_stmt(BPF_LD | BPF_W | BPF_ABS, kArg1High));
    p.push_back(bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1));
    p.push_back(bpf_stmt(BPF_RET | BPF_K, kAllow));
    p.push_back(bpf_stmt(BPF_RET | BPF_K, kDenyPerm));
    p.push_back(bpf_stmt(BPF_RET | BPF_K, kAllow));
    return p;
}

void apply_seccomp(LabSandboxReport& report) {
    // Zero matches no real architecture: installed there, the filter would kill the process at its
    // next call.
    if (kAuditArch == 0) {
        report.skipped.push_back("seccomp (arquitectura no contemplada)");
        return;
    }
    std::vector<sock_filter> program = seccomp_program(::getpid());
    sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
    // TSYNC puts the filter on every thread of the process. A positive answer names a thread that
    // could not take it, so anything but zero counts as failure.
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) != 0) {
        report.skipped.push_back("seccomp (" + sandbox_errno_text("no se pudo aplicar", errno) + ")");
        return;
    }
    report.applied.push_back("seccomp");
}

}  // namespace

std::vector<std::string> missing_lab_layers(const LabSandboxReport& report) {
    std::vector<std::string> out;
    for (const std::string& layer : report.skipped) {
        // The space after the name keeps the two entries apart: "rlimit_as (...)" is left out in
        // an AddressSanitizer build, while "rlimits (...)" stays. In other builds nothing is
        // filtered.
        if (!kLabAddressSpaceLimitHolds && layer.rfind("rlimit_as ", 0) == 0) continue;
        out.push_back(layer);
    }
    return out;
}

void enter_lab_network_namespace(LabSandboxReport& report) {
    // The second form is tried only when the first fails, and then the reported errno is that of
    // the second.
    if (::unshare(CLONE_NEWNET) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
        report.applied.push_back("network_namespace");
        return;
    }
    report.skipped.push_back("network_namespace (" + sandbox_errno_text("unshare", errno) + ")");
}

void apply_lab_sandbox(const LabSandboxPaths& paths, const LabSandboxLimits& limits, LabSandboxReport& report) {
    bool limits_ok = true;
    if constexpr (kLabAddressSpaceLimitHolds) {
        limits_ok = set_limit(RLIMIT_AS, limits.address_space_bytes);
    } else {
        report.skipped.push_back("rlimit_as (AddressSanitizer reserva su memoria sombra de varios terabytes)");
    }
    // The call stands before `&& limits_ok` so that each limit is tried even after an earlier one
    // failed; the other way round, one failure would skip the rest.
    limits_ok = set_limit(RLIMIT_CPU, limits.cpu_seconds) && limits_ok;
    limits_ok = set_limit(RLIMIT_NOFILE, limits.open_files) && limits_ok;
    limits_ok = set_limit(RLIMIT_FSIZE, limits.file_size_bytes) && limits_ok;
    // Counted over the whole user: room for the worker's own threads on top of what runs now.
    limits_ok = set_limit(RLIMIT_NPROC, tasks_of_user(::getuid()) + 64) && limits_ok;
    // SIGXFSZ would end the worker without a word; a write past the limit fails with EFBIG.
    ::signal(SIGXFSZ, SIG_IGN);
    // One entry stands for the whole group: a single failure reports it as skipped, though the
    // limits that did succeed stay in force.
    if (limits_ok) {
        report.applied.push_back("rlimits");
    } else {
        report.skipped.push_back("rlimits (" + sandbox_errno_text("setrlimit", errno) + ")");
    }

    // Must precede Landlock and seccomp: without CAP_SYS_ADMIN, which the next step gives up, the
    // kernel refuses both unless this is set.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
        report.applied.push_back("no_new_privs");
    } else {
        report.skipped.push_back("no_new_privs (" + sandbox_errno_text("prctl", errno) + ")");
    }
    // Before Landlock, since it reads the highest capability number from /proc.
    drop_capabilities(report);
    apply_landlock(paths, report);
    // Last: the filter also refuses the calls the layers above needed.
    apply_seccomp(report);
}

}  // namespace corvane::workers
