// Helpers shared by the engine's fuzz targets: in-memory dataset files, table snapshots and a loud abort.
#ifndef ROUTEOWL_FUZZ_COMMON_HPP
#define ROUTEOWL_FUZZ_COMMON_HPP

#include <sys/mman.h>  // memfd_create
#include <unistd.h>    // ftruncate, pwrite

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rangedex/rangedex.hpp"

namespace fuzz {

// Prints why the input is wrong and aborts, so libFuzzer keeps the input as a crash.
[[noreturn]] inline void fail(const std::string &why) {
    std::fprintf(stderr, "\nfuzz check failed: %s\n", why.c_str());
    std::fflush(stderr);
    std::abort();
}

// A dataset file that lives in memory: the engine opens it by path like any other file.
class MemFile {
public:
    explicit MemFile(const char *name) : fd_(memfd_create(name, 0)) {
        if (fd_ < 0) fail("memfd_create failed");
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    void write(std::string_view bytes) const {
        if (ftruncate(fd_, 0) != 0) fail("ftruncate failed");
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (n <= 0) fail("pwrite failed");
            done += static_cast<std::size_t>(n);
        }
    }
    const std::string &path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

// The four process-wide tables, copied or compared as one value.
struct Tables {
    std::vector<rangedex::Address> v4_starts;
    std::vector<rangedex::AsnInfo> v4_info;
    std::vector<rangedex::Address> v6_starts;
    std::vector<rangedex::AsnInfo> v6_info;

    static Tables current() {
        return {rangedex::ipv4_starts, rangedex::ipv4_info, rangedex::ipv6_starts, rangedex::ipv6_info};
    }
    void install() const {
        rangedex::ipv4_starts = v4_starts;
        rangedex::ipv4_info = v4_info;
        rangedex::ipv6_starts = v6_starts;
        rangedex::ipv6_info = v6_info;
        rangedex::detail::reindex();  // so that find searches these tables through its fast index
    }
    bool operator==(const Tables &) const = default;
};

// The installed info pool serves the tables in use and holds exactly each range's own texts.
inline void check_pool() {
    const rangedex::info_pool &pool = rangedex::installed_pool();
    if (!pool.serves(rangedex::ipv4_info, rangedex::ipv6_info)) fail("the info pool does not serve the tables");
    const auto check = [&](const std::vector<rangedex::AsnInfo> &table, const rangedex::info_pool::id_table &ids) {
        for (std::size_t r = 0; r < table.size(); ++r) {
            const rangedex::info_view own{table[r].first, table[r].second};
            if (ids[r] >= pool.size() || !(pool.record(ids[r]) == own)) {
                fail("the info pool gives range " + std::to_string(r) + " other texts");
            }
        }
    };
    check(rangedex::ipv4_info, pool.ipv4_ids());
    check(rangedex::ipv6_info, pool.ipv6_ids());
}

// The load report goes nowhere: a stream without a buffer drops every write.
inline void silence_report() { std::cout.rdbuf(nullptr); }

// Table states a caller can reach, from the bundled sample: both files loaded, one family missing, nothing
// loaded. The report is silenced first.
// The state that a byte picks, installed unless it is the one installed last.
inline const Tables &pick_state(const std::vector<Tables> &states, std::uint8_t byte, const Tables *&installed) {
    const Tables &state = states[byte % states.size()];
    if (installed != &state) {
        state.install();
        check_pool();
        installed = &state;
    }
    return state;
}

inline std::vector<Tables> sample_states() {
    silence_report();
    rangedex::init(ROUTEOWL_SAMPLE_DIR "/sample-v4.tsv", ROUTEOWL_SAMPLE_DIR "/sample-v6.tsv");
    const Tables full = Tables::current();
    if (full.v4_starts.size() < 2 || full.v6_starts.size() < 2) fail("the sample did not load");
    return {full, Tables{{}, {}, full.v6_starts, full.v6_info}, Tables{full.v4_starts, full.v4_info, {}, {}}, Tables{}};
}

inline std::string read_file(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) fail("cannot open " + path);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// True when bytes is well-formed UTF-8; the binding hands every engine message to Python as UTF-8.
inline bool valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            extra = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= bytes.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(bytes[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        static constexpr std::uint32_t min_cp[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min_cp[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace fuzz

#endif  // ROUTEOWL_FUZZ_COMMON_HPP
