#include "quorvane/base/thread_start.hpp"

#include <cxxabi.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>

#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/base/fault.hpp"
#include "quorvane/base/lifetime.hpp"

// The ELF TLS ABI's entry for a dynamic TLS block: glibc allocates the calling thread's block of
// the module on its first call for it (its argument is the ABI's tls_index).
extern "C" void* __tls_get_addr(void* index);

namespace quorvane::thread_start {
namespace {

// The ABI's tls_index: a module id and an offset in its block.
struct TlsIndex {
    unsigned long module;
    unsigned long offset;
};

// A module's TLS block: its module id, and what glibc allocates for it on a thread (the block and
// the padding its alignment may need).
struct TlsBlock {
    size_t module;
    size_t bytes;
};

// A loaded object as the dynamic linker lists it.
struct LoadedObject {
    std::string soname;     // DT_SONAME, when it has one
    std::string file_name;  // its file's name, without the directory
    std::vector<std::string> needed;
    TlsBlock tls{0, 0};  // module 0: no TLS block
    bool holds_this_code = false;
};

// What the exception storage and the dynamic linker's bookkeeping of a thread take, with room to
// spare: tried before the C++ runtime's exception storage is touched.
constexpr size_t kExceptionRoom = size_t{16} << 10;
// Room beyond the TLS blocks: the dynamic linker's per-thread table of blocks, the records of
// thread_local destructors, the exception thrown as a rehearsal.
constexpr size_t kSpareRoom = size_t{64} << 10;
// The mutex library gRPC uses maps its per-thread state 64 KiB at a time.
constexpr size_t kMappingRoom = size_t{64} << 10;

constexpr size_t kMostTouches = 8;
std::array<std::atomic<void (*)() noexcept>, kMostTouches> g_touches{};
std::atomic<size_t> g_touch_count{0};

std::string_view file_name_of(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

LoadedObject describe(const dl_phdr_info& info) {
    const auto here = reinterpret_cast<uintptr_t>(&prepare_this_thread);
    LoadedObject object;
    object.file_name = file_name_of(info.dlpi_name ? info.dlpi_name : "");
    const ElfW(Dyn)* dynamic = nullptr;
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info.dlpi_phdr[i];
        const uintptr_t start = info.dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD && here >= start && here - start < segment.p_memsz)
            object.holds_this_code = true;
        if (segment.p_type == PT_TLS && info.dlpi_tls_modid != 0)
            object.tls = {info.dlpi_tls_modid, segment.p_memsz + segment.p_align};
        if (segment.p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn)*>(start);
    }
    if (!dynamic) return object;
    uintptr_t strings = 0;
    std::vector<size_t> needed;
    std::optional<size_t> soname;
    for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_STRTAB) strings = d->d_un.d_ptr;
        else if (d->d_tag == DT_NEEDED) needed.push_back(d->d_un.d_val);
        else if (d->d_tag == DT_SONAME) soname = d->d_un.d_val;
    }
    if (strings == 0) return object;
    // The dynamic linker relocates the table's addresses in place where the section is writable;
    // a read-only one keeps them relative to the load address.
    if (strings < info.dlpi_addr) strings += info.dlpi_addr;
    const auto* text = reinterpret_cast<const char*>(strings);
    for (const size_t offset : needed) object.needed.emplace_back(text + offset);
    if (soname) object.soname = text + *soname;
    return object;
}

// Every loaded object. Throws std::bad_alloc.
std::vector<LoadedObject> loaded_objects() {
    struct Listing {
        std::vector<LoadedObject> objects;
        bool out_of_memory = false;
    } listing;
    // Nothing may be thrown through the dynamic linker, which holds its lock meanwhile.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) noexcept {
            auto& out = *static_cast<Listing*>(data);
            try {
                out.objects.push_back(describe(*info));
                return 0;
            } catch (...) {
                out.out_of_memory = true;
                return 1;
            }
        },
        &listing);
    if (listing.out_of_memory) throw std::bad_alloc();
    return std::move(listing.objects);
}

// The TLS blocks of the object that holds this code and of each library it needs, directly or
// not. Throws std::bad_alloc.
std::vector<TlsBlock> find_library_blocks() {
    const std::vector<LoadedObject> objects = loaded_objects();
    std::vector<bool> reached(objects.size(), false);
    std::vector<size_t> todo;
    for (size_t i = 0; i < objects.size(); ++i)
        if (objects[i].holds_this_code) {
            reached[i] = true;
            todo.push_back(i);
        }
    while (!todo.empty()) {
        const LoadedObject& object = objects[todo.back()];
        todo.pop_back();
        for (const std::string& name : object.needed)
            for (size_t j = 0; j < objects.size(); ++j)
                if (!reached[j] && (objects[j].soname == name || objects[j].file_name == name)) {
                    reached[j] = true;
                    todo.push_back(j);
                }
    }
    std::vector<TlsBlock> blocks;
    for (size_t i = 0; i < objects.size(); ++i)
        if (reached[i] && objects[i].tls.module != 0) blocks.push_back(objects[i].tls);
    return blocks;
}

// Found once (the libraries stay loaded while this code is); a failure is tried again next time.
// Threads start while the process exits: the list outlives the static destructors.
const std::vector<TlsBlock>& library_blocks() {
    static const lifetime::NeverDestroyed<std::vector<TlsBlock>> blocks(find_library_blocks());
    return *blocks;
}

// Whether `bytes` from malloc and `mapped` bytes of fresh address space can be had now. Both are
// given back at once: the malloc arena keeps the freed room for what follows on this thread.
bool room_for(size_t bytes, size_t mapped) noexcept {
    void* block = std::malloc(bytes);
    if (!block) return false;
    static_cast<volatile char*>(block)[0] = 0;  // used, so that the pair is not optimised away
    std::free(block);
    if (mapped == 0) return true;
    void* pages = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return false;
    munmap(pages, mapped);
    return true;
}

// The room the blocks need on a thread that has none of them yet, with the dynamic linker's
// table of them.
size_t room_for_blocks(const std::vector<TlsBlock>& blocks) {
    size_t bytes = kSpareRoom;
    size_t last_module = 0;
    for (const TlsBlock& block : blocks) {
        bytes += block.bytes;
        last_module = std::max(last_module, block.module);
    }
    return bytes + (last_module + 16) * 2 * sizeof(void*);
}

void touch_blocks(const std::vector<TlsBlock>& blocks) noexcept {
    for (const TlsBlock& block : blocks) {
        TlsIndex index{block.module, 0};
        static_cast<void>(__tls_get_addr(&index));
    }
}

void touch_registered() noexcept {
    const size_t count = std::min(g_touch_count.load(), kMostTouches);
    for (size_t i = 0; i < count; ++i)
        if (void (*touch)() noexcept = g_touches[i].load(std::memory_order_acquire)) touch();
}

// A wait on a condition variable of the mutex library gRPC uses makes that library's per-thread
// state, which it would otherwise make the first time this thread waits inside gRPC.
void make_mutex_thread_state() {
    absl::Mutex mutex;
    absl::CondVar waited;
    absl::MutexLock lock(&mutex);
    static_cast<void>(waited.WaitWithTimeout(&mutex, absl::ZeroDuration()));
}

struct Rehearsal {};

// One exception thrown and caught: whatever the first one on a thread sets up is in place.
void rehearse_exception() {
    try {
        throw Rehearsal{};
    } catch (const Rehearsal&) {
    }
}

// Set on each prepared thread (the value is only a mark); none when no key could be made.
const pthread_key_t* prepared_key() noexcept {
    static pthread_key_t key;
    static const bool made = pthread_key_create(&key, nullptr) == 0;
    return made ? &key : nullptr;
}

constexpr char kPrepared = 1;

}  // namespace

bool prepare_this_thread() noexcept {
    const pthread_key_t* key = prepared_key();
    if (key && pthread_getspecific(*key)) return true;
    // The exception storage first: with it in place, the steps after it may throw.
    if (!room_for(kExceptionRoom, 0)) return false;
    static_cast<void>(abi::__cxa_get_globals());
    try {
        const std::vector<TlsBlock>& blocks = library_blocks();
        if (!room_for(room_for_blocks(blocks), kMappingRoom)) return false;
        touch_blocks(blocks);
        touch_registered();
        make_mutex_thread_state();
        rehearse_exception();
    } catch (...) {
        return false;
    }
    // A mark that cannot be set (no memory for it) leaves the work to be done again next time.
    if (key) static_cast<void>(pthread_setspecific(*key, &kPrepared));
    return true;
}

void prepare_caller_thread() {
    if (!prepare_this_thread()) throw std::bad_alloc();
}

bool also_touch(void (*touch)() noexcept) noexcept {
    const size_t slot = g_touch_count.fetch_add(1);
    if (slot >= kMostTouches) return false;
    g_touches[slot].store(touch, std::memory_order_release);
    return true;
}

bool StartReport::prepare_and_tell() noexcept {
    const bool prepared = !fault::alloc_fails_at("thread start") && prepare_this_thread();
    // Told under the lock: the starter may let the report go as soon as it can take the lock.
    std::lock_guard lock(mutex_);
    state_ = prepared ? State::Prepared : State::Unprepared;
    told_.notify_all();
    return prepared;
}

bool StartReport::wait() noexcept {
    std::unique_lock lock(mutex_);
    told_.wait(lock, [&] { return state_ != State::Waiting; });
    return state_ == State::Prepared;
}

}  // namespace quorvane::thread_start
