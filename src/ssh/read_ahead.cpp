#include "ssh/read_ahead.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

namespace vornik::ssh::read_ahead {

namespace {

using RecvFn = ssize_t (*)(int, void*, std::size_t, int);
using PollFn = int (*)(pollfd*, nfds_t, int);
using CloseFn = int (*)(int);

// What libssh called before: set once, before any of libssh's slots points at a hook.
RecvFn g_recv = nullptr;
PollFn g_poll = nullptr;
CloseFn g_close = nullptr;

// One session's unread bytes. Only the loop thread that owns the session touches it
// (libssh reads and polls a session's socket on that thread alone), so no lock.
struct Buffer {
    std::unique_ptr<char[]> data;  // taken at the first read: a session that never reads holds none
    std::size_t off = 0, len = 0;
    std::uint64_t served = 0;  // libssh's reads served since the last fill
};

// Descriptors below this have a place; a larger one is read by libssh as before.
constexpr int kTable = 4096;
std::array<std::atomic<Buffer*>, kTable> g_table{};
std::atomic<bool> g_installed{false};
std::atomic<std::uint64_t> g_fills{0}, g_served{0};

Buffer* find(int fd) { return fd >= 0 && fd < kTable ? g_table[static_cast<std::size_t>(fd)].load(std::memory_order_acquire) : nullptr; }

void count_served(Buffer& b) {
    if (b.served) g_served.fetch_add(std::exchange(b.served, 0), std::memory_order_relaxed);
}

ssize_t hooked_recv(int fd, void* out, std::size_t n, int flags) {
    Buffer* b = find(fd);
    if (!b || flags != 0 || n == 0) return g_recv(fd, out, n, flags);
    if (b->len == 0) {
        if (n >= kFill) return g_recv(fd, out, n, flags);
        if (!b->data) {
            b->data.reset(new (std::nothrow) char[kFill]);
            if (!b->data) return g_recv(fd, out, n, flags);
        }
        // A blocking socket answers what it has at once (libssh reads only after its
        // poll saw the socket readable); the errno of a failure is the call's own.
        ssize_t got = g_recv(fd, b->data.get(), kFill, 0);
        if (got <= 0) return got;
        count_served(*b);
        g_fills.fetch_add(1, std::memory_order_relaxed);
        b->off = 0;
        b->len = static_cast<std::size_t>(got);
    }
    const std::size_t k = std::min(n, b->len);
    std::memcpy(out, b->data.get() + b->off, k);
    b->off += k;
    b->len -= k;
    ++b->served;
    return static_cast<ssize_t>(k);
}

// While a buffer holds data, libssh's poll answers at once that it is readable, without
// asking the system: libssh reads after every poll and the buffer lasts eight reads.
// Whatever else libssh waits for (a writable socket) is seen at the first poll after.
int hooked_poll(pollfd* fds, nfds_t n, int timeout) {
    int ready = 0;
    for (nfds_t i = 0; i < n; ++i) {
        Buffer* b = find(fds[i].fd);
        if (b && b->len > 0 && (fds[i].events & POLLIN)) ++ready;
    }
    if (ready == 0) return g_poll(fds, n, timeout);
    for (nfds_t i = 0; i < n; ++i) {
        Buffer* b = find(fds[i].fd);
        fds[i].revents = b && b->len > 0 && (fds[i].events & POLLIN) ? POLLIN : 0;
    }
    return ready;
}

int hooked_close(int fd) {
    detach(fd);
    return g_close(fd);
}

struct Hook {
    std::string_view name;
    void* replacement;
};

#if defined(__x86_64__)
constexpr unsigned kJumpSlot = R_X86_64_JUMP_SLOT, kGlobDat = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr unsigned kJumpSlot = R_AARCH64_JUMP_SLOT, kGlobDat = R_AARCH64_GLOB_DAT;
#else
constexpr unsigned kJumpSlot = ~0u, kGlobDat = ~0u;  // no hook: libssh reads as before
#endif

struct Target {
    const void* inside = nullptr;  // an address in libssh's code
    const std::array<Hook, 3>* hooks = nullptr;
    unsigned patched = 0;  // a bit for each hook with at least one slot
};

// Points one of libssh's import slots at `value`. The slots of a library linked with
// full RELRO are read-only once loaded: the page is made writable for the store and
// read-only again.
bool write_slot(void** slot, void* value, bool relro) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(slot) & ~(page - 1));
    if (relro && ::mprotect(start, page, PROT_READ | PROT_WRITE) != 0) return false;
    __atomic_store_n(slot, value, __ATOMIC_RELEASE);
    if (relro) ::mprotect(start, page, PROT_READ);
    return true;
}

int patch_object(dl_phdr_info* info, std::size_t, void* data) {
    auto& target = *static_cast<Target*>(data);
    const auto base = static_cast<std::uintptr_t>(info->dlpi_addr);
    const auto inside = reinterpret_cast<std::uintptr_t>(target.inside);
    bool ours = false;
    const ElfW(Dyn)* dyn = nullptr;
    std::uintptr_t relro_from = 0, relro_to = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        const std::uintptr_t from = base + ph.p_vaddr;
        if (ph.p_type == PT_LOAD && inside >= from && inside < from + ph.p_memsz) ours = true;
        if (ph.p_type == PT_DYNAMIC) dyn = reinterpret_cast<const ElfW(Dyn)*>(from);
        if (ph.p_type == PT_GNU_RELRO) {
            relro_from = from;
            relro_to = from + ph.p_memsz;
        }
    }
    if (!ours) return 0;
    if (!dyn) return 1;
    // The loader has relocated these addresses in place where the dynamic section is
    // writable (x86-64, AArch64); an unrelocated one is an offset from the base.
    auto at = [&](ElfW(Addr) p) { return p < base ? p + base : p; };
    const ElfW(Sym)* symtab = nullptr;
    const char* strtab = nullptr;
    const ElfW(Rela)* tables[2] = {nullptr, nullptr};
    std::size_t sizes[2] = {0, 0};
    bool rela = true;
    for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
            case DT_SYMTAB: symtab = reinterpret_cast<const ElfW(Sym)*>(at(d->d_un.d_ptr)); break;
            case DT_STRTAB: strtab = reinterpret_cast<const char*>(at(d->d_un.d_ptr)); break;
            case DT_JMPREL: tables[0] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
            case DT_PLTRELSZ: sizes[0] = d->d_un.d_val; break;
            case DT_PLTREL: rela = d->d_un.d_val == DT_RELA; break;
            case DT_RELA: tables[1] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
            case DT_RELASZ: sizes[1] = d->d_un.d_val; break;
            default: break;
        }
    }
    if (!symtab || !strtab || !rela) return 1;
    for (int t = 0; t < 2; ++t) {
        if (!tables[t]) continue;
        for (std::size_t i = 0; i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
            const auto& r = tables[t][i];
            const auto type = static_cast<unsigned>(ELF64_R_TYPE(r.r_info));
            if (type != kJumpSlot && type != kGlobDat) continue;
            const std::string_view name = strtab + symtab[ELF64_R_SYM(r.r_info)].st_name;
            for (std::size_t h = 0; h < target.hooks->size(); ++h) {
                const auto& hook = (*target.hooks)[h];
                if (hook.name != name) continue;
                auto** slot = reinterpret_cast<void**>(base + r.r_offset);
                const auto where = reinterpret_cast<std::uintptr_t>(slot);
                if (write_slot(slot, hook.replacement, where >= relro_from && where < relro_to)) target.patched |= 1u << h;
            }
        }
    }
    return 1;
}

bool install_once() {
    // What libssh resolves its imports to (the C library's, or a sanitizer's in front
    // of it): the hooks call on to them.
    g_recv = reinterpret_cast<RecvFn>(::dlsym(RTLD_DEFAULT, "recv"));
    g_poll = reinterpret_cast<PollFn>(::dlsym(RTLD_DEFAULT, "poll"));
    g_close = reinterpret_cast<CloseFn>(::dlsym(RTLD_DEFAULT, "close"));
    const void* libssh = ::dlsym(RTLD_DEFAULT, "ssh_new");
    if (!g_recv || !g_poll || !g_close || !libssh) return false;
    static const std::array<Hook, 3> hooks{{
        {"recv", reinterpret_cast<void*>(&hooked_recv)},
        {"poll", reinterpret_cast<void*>(&hooked_poll)},
        {"close", reinterpret_cast<void*>(&hooked_close)},
    }};
    Target target{libssh, &hooks, 0};
    ::dl_iterate_phdr(&patch_object, &target);
    // Reads go through the buffer only with all three in place: a poll that did not
    // know of it would sleep on data already taken from the socket.
    return target.patched == (1u << hooks.size()) - 1;
}

}  // namespace

bool install() {
    static std::once_flag once;
    std::call_once(once, [] { g_installed.store(install_once()); });
    return g_installed.load();
}

void attach(int fd) {
    if (!g_installed.load() || fd < 0 || fd >= kTable) return;
    delete g_table[static_cast<std::size_t>(fd)].exchange(new Buffer, std::memory_order_acq_rel);
}

void detach(int fd) {
    if (fd < 0 || fd >= kTable) return;
    if (Buffer* b = g_table[static_cast<std::size_t>(fd)].exchange(nullptr, std::memory_order_acq_rel)) {
        count_served(*b);
        delete b;
    }
}

bool pending(int fd) {
    Buffer* b = find(fd);
    return b && b->len > 0;
}

Counts counts() { return {g_fills.load(), g_served.load()}; }

}  // namespace vornik::ssh::read_ahead
