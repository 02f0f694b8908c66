// rangedex: process-wide IPv4/IPv6 range tables, their loader, the load report and address lookup.
#ifndef RANGEDEX_RANGEDEX_HPP
#define RANGEDEX_RANGEDEX_HPP

#include <algorithm>           // std::copy, std::fill, std::min, std::max, std::upper_bound, std::lower_bound
#include <array>               // std::array
#include <atomic>              // std::atomic
#include <bit>                 // std::bit_ceil, bit_width, countl_zero, countr_one, countr_zero, endian
#include <cerrno>              // errno, EACCES, EINTR, ...
#include <chrono>              // std::chrono::system_clock, std::chrono::steady_clock
#include <concepts>            // std::unsigned_integral
#include <condition_variable>  // std::condition_variable
#include <cstddef>             // std::byte, std::size_t
#include <cstdint>             // std::uint32_t, std::uint64_t, std::uintptr_t
#include <cstdlib>             // std::malloc, std::free
#include <cstring>             // std::memchr, std::memcpy, std::memmove, std::strlen, std::strerror
#include <exception>           // std::exception_ptr, std::current_exception, std::rethrow_exception
#include <iostream>            // std::cout
#include <limits>              // std::numeric_limits
#include <memory>              // std::unique_ptr
#include <mutex>               // std::mutex, std::lock_guard, std::unique_lock
#include <new>                 // std::align_val_t
#include <optional>            // std::optional
#include <ostream>             // std::ostream
#include <shared_mutex>        // std::shared_mutex
#include <span>                // std::span
#include <stdexcept>           // std::invalid_argument, std::runtime_error, std::out_of_range
#include <string>              // std::string, std::to_string
#include <string_view>         // std::string_view
#include <thread>              // std::thread
#include <tuple>               // std::forward_as_tuple
#include <type_traits>         // std::void_t, std::is_same_v
#include <utility>             // std::pair, std::swap, std::move
#include <vector>              // std::vector

#include <fcntl.h>         // open, O_RDONLY, O_CLOEXEC, O_NOCTTY, O_NONBLOCK
#if defined(__SSE2__)
#include <emmintrin.h>  // the 16-byte compares of parse_v6_common and split
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ROUTEOWL_GATHERED_V4 1
#include <tmmintrin.h>  // the shuffle of parse_v4_gathered, for processors that have it
#endif
#if defined(__GLIBC__)
#include <malloc.h>  // malloc_trim
#endif
#include <poll.h>          // poll, for a report fd that is not ready
#include <sys/mman.h>      // mmap, munmap; madvise on Linux
#include <sys/resource.h>  // getrlimit, RLIMIT_AS, RLIMIT_DATA
#include <sys/stat.h>      // stat, fstat, S_ISREG, ...
#include <unistd.h>        // pread, read, write, close

#if defined(__linux__)
#include <sched.h>  // sched_getaffinity, CPU_COUNT
#endif

#include <boost/asio/error.hpp>            // boost::asio::error::invalid_argument
#include <boost/asio/ip/address.hpp>      // boost::asio::ip::address, make_address
#include <boost/system/error_code.hpp>    // boost::system::error_code
#include <boost/system/system_error.hpp>  // boost::system::system_error
#include <boost/throw_exception.hpp>      // boost::throw_exception

#ifndef ROUTEOWL_DATASET_SITE
#error "ROUTEOWL_DATASET_SITE must be defined by the build (the dataset download site, ending in '/')"
#endif

namespace rangedex {

/// An IPv4 or IPv6 address, ordered family first, then by value.
using Address = boost::asio::ip::address;

/// The AS number text (first) and the AS description text (second) of one range, byte for byte.
using AsnInfo = std::pair<std::string, std::string>;

/// Base address of the dataset's download site, fixed at build time; used only in the red report.
inline constexpr const char dataset_site[] = ROUTEOWL_DATASET_SITE;

/// The exact texts of the lookup failures and of the load report, byte for byte.
namespace text {
/// what() of the std::runtime_error for an address outside the loaded ranges of its family.
inline constexpr char ip_not_found[] = "IP not found";
/// what() of the std::out_of_range for a range index past the info table.
inline constexpr char invalid_subscript[] = "invalid vector subscript";

/// The report's terminal sequences: colours, attributes and the reset of all of them.
inline constexpr char green[] = "\x1b[32m";
inline constexpr char red[] = "\x1b[31m";
inline constexpr char bold[] = "\x1b[1m";
inline constexpr char underline[] = "\x1b[4m";
inline constexpr char reset[] = "\x1b[0m";

/// The green report's first line.
inline constexpr char loaded[] = "rangedex: init(): ipv4 and ipv6 file loaded";
/// The green report's second and third lines, each before the size of a start table.
inline constexpr char ipv4_size[] = "rangedex: init(): ipv4 size: ";
inline constexpr char ipv6_size[] = "rangedex: init(): ipv6 size: ";

/// The red report's first line, before and after dataset_site.
inline constexpr char empty_file[] = "Error: rangedex: init(): ipv4 or ipv6 file is empty, Please go to ";
inline constexpr char download_latest[] = " and download the latest files.";
/// The red report's second and third lines, each before and after dataset_site.
inline constexpr char ipv4_advice[] = "ipv4 file: Please download the latest version file from ";
inline constexpr char ipv4_download[] = "data/routeowl-v4.tsv.gz and unzip it.";
inline constexpr char ipv6_advice[] = "ipv6 file: Please download the latest version file from ";
inline constexpr char ipv6_download[] = "data/routeowl-v6.tsv.gz and unzip it.";
}  // namespace text

/// Start of every IPv4 range in file order, then the end of the last range.
inline std::vector<Address> ipv4_starts;
/// AS number and description of every IPv4 range, position for position with ipv4_starts.
inline std::vector<AsnInfo> ipv4_info;
/// Start of every IPv6 range in file order, then the end of the last range.
inline std::vector<Address> ipv6_starts;
/// AS number and description of every IPv6 range, position for position with ipv6_starts.
inline std::vector<AsnInfo> ipv6_info;

/// A dataset line that cannot be loaded; what() names the file, the 1-based line and the fault.
class load_error : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// How find resolved an address text; each miss is the failure that lookup_ip throws for it.
enum class lookup_status {
    found,         ///< the range's AsnInfo
    not_found,     ///< std::runtime_error text::ip_not_found
    out_of_range,  ///< std::out_of_range text::invalid_subscript
    bad_address,   ///< boost::system::system_error for the parser's error code
};

/// A caller's table of entries of `width` bytes each, kept position for position with both info tables: entry i of
/// ipv4 for range i of ipv4_info, of ipv6 for range i of ipv6_info. A find that is given one asks for the entries
/// that its answer may be while it reads the keys, for a caller that reads the found range's entry next. An empty
/// view (both null) asks for nothing.
struct range_entries {
    const unsigned char *ipv4 = nullptr;
    const unsigned char *ipv6 = nullptr;
    std::size_t width = 0;
};

namespace detail {

inline constexpr std::size_t min_fields = 5;
inline constexpr std::size_t quote_limit = 40;
inline constexpr std::size_t read_block = std::size_t{1} << 16;

inline void append_hex_escape(std::string &out, unsigned char c) {
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 0xf];
}

// A field as it appears in an error message: quoted, control and non-ASCII bytes escaped
// (so the message is always valid UTF-8), and cut after quote_limit bytes.
inline std::string quote_field(std::string_view field) {
    std::string out = "\"";
    const std::size_t shown = std::min(field.size(), quote_limit);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto c = static_cast<unsigned char>(field[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            append_hex_escape(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    if (field.size() > shown) {
        out += "...";
    }
    return out;
}

// Control bytes of a path (a NUL among them) are escaped, so the message always shows all of it.
inline std::string show_path(const std::string &path) {
    std::string out;
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            append_hex_escape(out, c);
        } else {
            out += ch;
        }
    }
    return out;
}

[[noreturn]] inline void fail_line(const std::string &path, std::size_t line, const std::string &what) {
    throw load_error(show_path(path) + ", line " + std::to_string(line) + ": " + what);
}

[[noreturn]] inline void fail_address(std::string_view field, int number, const std::string &path,
                                      std::size_t line) {
    std::string what = "field " + std::to_string(number) + " is not an IPv4 or IPv6 address: " + quote_field(field);
    // A compressed file fails on its first bytes; say what it is rather than leave only its bytes.
    if (line == 1 && number == 1 && field.substr(0, 2) == "\x1f\x8b") {
        what += " (the file is gzip-compressed: decompress it first)";
    }
    fail_line(path, line, what);
}

[[noreturn]] inline void fail_short(std::size_t fields, const std::string &path, std::size_t line) {
    fail_line(path, line, "expected at least 5 tab-separated fields, found " + std::to_string(fields));
}

// Accepts exactly the IPv4 texts of inet_pton: four decimal octets up to 255, no leading zeros, nothing
// else, one byte after another. parse_v4 gives the same answers.
inline bool parse_v4_bytewise(const char *p, const char *end, std::uint32_t &value) noexcept {
    if (end - p < 7 || end - p > 15) return false;
    const auto digit = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; };
    std::uint32_t result = 0;
    for (int octet = 0;; ++octet) {
        unsigned v = digit(*p++), d;
        if (v > 9) return false;
        if (p != end && (d = digit(*p)) <= 9) {
            if (v == 0) return false;  // a leading zero
            v = v * 10 + d;
            if (++p != end && (d = digit(*p)) <= 9) {
                v = v * 10 + d;
                ++p;
                if (v > 255) return false;
            }
        }
        result = result << 8 | v;
        if (octet == 3) break;
        if (p == end || *p != '.') return false;
        ++p;
        if (p == end) return false;
    }
    if (p != end) return false;
    value = result;
    return true;
}

#if defined(ROUTEOWL_GATHERED_V4)
// How the digits of one layout of four octets of 1 to 3 digits each are gathered: the shuffle that puts octet i's
// digits, right-aligned, into bytes 12 - 4i to 14 - 4i (the hundreds, tens and ones), and the text positions of
// the first digits of the octets of more than one digit, which must not be zeros.
struct v4_layout {
    alignas(16) std::array<unsigned char, 16> shuffle;
    std::uint16_t leading;
};

// Indexed by 27 (l0 - 1) + 9 (l1 - 1) + 3 (l2 - 1) + (l3 - 1) for the octets' lengths l0 to l3.
inline constexpr std::array<v4_layout, 81> v4_layouts = [] {
    std::array<v4_layout, 81> table{};
    for (int id = 0; id < 81; ++id) {
        const int lengths[4] = {id / 27 + 1, id / 9 % 3 + 1, id / 3 % 3 + 1, id % 3 + 1};
        v4_layout &layout = table[id];
        layout.shuffle.fill(0x80);  // a zero byte
        for (int i = 0, at = 0; i < 4; at += lengths[i] + 1, ++i) {
            const int l = lengths[i], lane = 4 * (3 - i);
            for (int k = 0; k < l; ++k) layout.shuffle[lane + 3 - l + k] = static_cast<unsigned char>(at + k);
            if (l > 1) layout.leading = static_cast<std::uint16_t>(layout.leading | 1u << at);
        }
    }
    return table;
}();

// parse_v4_bytewise, with the bytes classified 16 at a time: the dots give the layout of the octets, whose digits
// one shuffle gathers and two multiplies add up. No branch depends on the digits, so no address costs a
// mispredicted branch per octet.
__attribute__((target("ssse3"))) inline bool parse_v4_gathered(const char *p, const char *end,
                                                               std::uint32_t &value) noexcept {
    const std::size_t n = static_cast<std::size_t>(end - p);
    if (n - 7 > 8) return false;  // 7 to 15 bytes
    // The text and zeros after it, read without touching a byte past end.
    std::uint64_t lo, hi = 0;
    if (n >= 8) {
        std::memcpy(&lo, p, 8);
        std::memcpy(&hi, end - 8, 8);
        hi = hi >> (8 * (15 - n)) >> 8;
    } else {
        std::uint32_t first, last;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + 3, 4);
        lo = first | std::uint64_t{last} << 24;
    }
    const __m128i text = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
    const __m128i values = _mm_sub_epi8(text, _mm_set1_epi8('0'));
    const auto mask = [](__m128i bytes) { return static_cast<unsigned>(_mm_movemask_epi8(bytes)); };
    const unsigned digits = mask(_mm_cmpeq_epi8(_mm_min_epu8(values, _mm_set1_epi8(9)), values));
    const unsigned dots = mask(_mm_cmpeq_epi8(text, _mm_set1_epi8('.')));
    const unsigned second = dots & (dots - 1), third = second & (second - 1);
    // Only digits and exactly three dots, none first, last or next to another, and no four digits in a row: four
    // octets of 1 to 3 digits.
    if ((digits | dots) != (1u << n) - 1 || third == 0 || (third & (third - 1)) != 0 ||
        (dots & (dots >> 1 | 1u | 1u << (n - 1))) != 0 || (digits & digits >> 1 & digits >> 2 & digits >> 3) != 0) {
        return false;
    }
    const unsigned a = static_cast<unsigned>(__builtin_ctz(dots)), b = static_cast<unsigned>(__builtin_ctz(second)),
                   c = static_cast<unsigned>(__builtin_ctz(third));
    // 27 l0 + 9 l1 + 3 l2 + l3 - 40, with l0 = a, l1 = b - a - 1, l2 = c - b - 1, l3 = n - c - 1.
    const v4_layout &layout = v4_layouts[18 * a + 6 * b + 2 * c + n - 53];
    if ((mask(_mm_cmpeq_epi8(text, _mm_set1_epi8('0'))) & layout.leading) != 0) return false;
    const __m128i gathered =
        _mm_shuffle_epi8(values, _mm_load_si128(reinterpret_cast<const __m128i *>(layout.shuffle.data())));
    // Each 32-bit lane: 100 hundreds + 10 tens + ones, octet 0 in the highest lane.
    const __m128i octets = _mm_madd_epi16(_mm_maddubs_epi16(gathered, _mm_set1_epi32(0x00010a64)), _mm_set1_epi16(1));
    if (mask(_mm_cmpgt_epi32(octets, _mm_set1_epi32(255))) != 0) return false;
    const __m128i packed = _mm_packs_epi32(octets, octets);
    value = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(packed, packed)));
    return true;
}

// Whether this processor has the shuffle parse_v4_gathered needs (every x86-64 one made since 2011 does).
inline const bool gathered_v4 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

// Accepts exactly the IPv4 texts of inet_pton: four decimal octets up to 255, no leading zeros, nothing
// else. Everything it refuses goes to make_address, so it only has to be right about what it accepts; find
// also relies on it refusing only what inet_pton refuses.
inline bool parse_v4(const char *p, const char *end, std::uint32_t &value) noexcept {
#if defined(ROUTEOWL_GATHERED_V4)
    if (gathered_v4) return parse_v4_gathered(p, end, value);
#endif
    return parse_v4_bytewise(p, end, value);
}

// 0 to 15 for a hex digit, 16 for ':', 17 for any other byte.
inline constexpr std::array<unsigned char, 256> v6_classes = [] {
    std::array<unsigned char, 256> table{};
    table.fill(17);
    for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<unsigned char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<unsigned char>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<unsigned char>(c - 'A' + 10);
    table[':'] = 16;
    return table;
}();

// What parse_v6_common made of a text: its groups, no IPv6 text (parse_v6_bytewise refuses it too), or a text for
// parse_v6_bytewise to read.
enum class v6_reading { taken, refused, unsure };

// The IPv6 texts that logs hold most: eight groups of one to four hex digits joined by ':', or fewer with one "::"
// between two of them. Takes those, giving the eight groups as parse_v6_bytewise does; refuses a text that holds a
// byte other than a hex digit, ':' or '.', or a ':' after a '.' (which would begin an IPv4 tail, the end of the
// text), as parse_v6_bytewise would; leaves every other text to it. The bytes are classified 16 at a time, and so is
// the value of the group up to each byte, so each group is then one load at its end: no branch depends on the
// digits. Read one byte at a time, an IPv6 text costs about ten mispredicted branches.
inline v6_reading parse_v6_common(const char *p, const char *end, std::uint16_t (&out)[8]) noexcept {
#if defined(__SSE2__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const auto n = static_cast<std::size_t>(end - p);
    if (n < 4 || n > 39) return v6_reading::unsure;
    alignas(16) unsigned char text[48] = {};
    std::memcpy(text, p, n);
    // Each byte's value as a hex digit, and 0xff for a hex digit, four bytes after the start, so that the three
    // bytes before any can be read as well; zeros before the text, and for every other byte.
    alignas(16) unsigned char values[4 + 48] = {}, hexes[4 + 48] = {};
    std::uint64_t colons = 0, hex = 0;
    for (int k = 0; k < 3; ++k) {
        const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i *>(text + 16 * k));
        const __m128i digit = _mm_sub_epi8(b, _mm_set1_epi8('0'));
        const __m128i letter = _mm_sub_epi8(_mm_or_si128(b, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
        const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit);
        const __m128i is_letter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
        const __m128i is_hex = _mm_or_si128(is_digit, is_letter);
        const __m128i value = _mm_or_si128(_mm_and_si128(is_digit, digit),
                                           _mm_and_si128(is_letter, _mm_add_epi8(letter, _mm_set1_epi8(10))));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(values + 4 + 16 * k), value);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(hexes + 4 + 16 * k), is_hex);
        const __m128i is_colon = _mm_cmpeq_epi8(b, _mm_set1_epi8(':'));
        colons |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(is_colon))} << (16 * k);
        hex |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(is_hex))} << (16 * k);
    }
    const std::uint64_t all = (std::uint64_t{1} << n) - 1;
    colons &= all;
    if (((colons | hex) & all) != all) {
        std::uint64_t dots = 0;
        for (int k = 0; k < 3; ++k) {
            const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i *>(text + 16 * k));
            dots |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_set1_epi8('.'))))}
                    << (16 * k);
        }
        const std::uint64_t after_first_dot = ~(((dots & (~dots + 1)) << 1) - 1);
        return ((colons | hex | dots) & all) != all || (colons & after_first_dot) != 0 ? v6_reading::refused
                                                                                      : v6_reading::unsure;
    }
    // No ':' first or last, at most one "::", and no five digits in a row: a text that begins or ends with a ':'
    // goes the other way.
    if ((colons & (1u | std::uint64_t{1} << (n - 1))) != 0) return v6_reading::unsure;
    const std::uint64_t doubles = colons & (colons >> 1);
    if ((doubles & (doubles - 1)) != 0 || (hex & hex >> 1 & hex >> 2 & hex >> 3 & hex >> 4) != 0) {
        return v6_reading::unsure;
    }
    // For each byte i, the value of the last four digits up to it that follow the last ':' before it: its own digit
    // and the one before it (a ':' counts as 0) in the low byte, and in the high byte the two before those, unless
    // a ':' lies between. At a group's last digit, that is the group's value.
    alignas(16) std::uint16_t upto[48];
    for (int k = 0; k < 3; ++k) {
        const auto at = [&](const unsigned char *table, int back) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i *>(table + 4 + 16 * k - back));
        };
        // The digits are below 16: shifting the 16-bit lanes moves no bit into the next byte.
        const __m128i low = _mm_or_si128(at(values, 0), _mm_slli_epi16(at(values, 1), 4));
        const __m128i high = _mm_and_si128(_mm_and_si128(at(hexes, 1), at(hexes, 2)),
                                           _mm_or_si128(at(values, 2), _mm_slli_epi16(at(values, 3), 4)));
        _mm_store_si128(reinterpret_cast<__m128i *>(upto + 16 * k), _mm_unpacklo_epi8(low, high));
        _mm_store_si128(reinterpret_cast<__m128i *>(upto + 16 * k + 8), _mm_unpackhi_epi8(low, high));
    }
    // Each group ends at a ':' or at the end of the text; the empty one is the middle of the "::", after as many
    // groups as there are ':' up to the first of its two.
    std::uint16_t groups[9];
    int count = 0;
    for (std::uint64_t ends = colons | std::uint64_t{1} << n; ends != 0; ends &= ends - 1) {
        if (count == 9) return v6_reading::unsure;
        groups[count++] = upto[std::countr_zero(ends) - 1];
    }
    if (doubles == 0) {
        if (count != 8) return v6_reading::unsure;
        for (int i = 0; i < 8; ++i) out[i] = groups[i];
        return v6_reading::taken;
    }
    if (count > 8) return v6_reading::unsure;  // a "::" stands for one group at least
    const int gap = std::popcount(colons & ((doubles << 1) - 1));
    const int after = count - 1 - gap;
    for (std::uint16_t &group : out) group = 0;
    for (int i = 0; i < gap; ++i) out[i] = groups[i];
    for (int i = 0; i < after; ++i) out[8 - after + i] = groups[gap + 1 + i];
    return v6_reading::taken;
#else
    (void)p;
    (void)end;
    (void)out;
    return v6_reading::unsure;
#endif
}

// Accepts the IPv6 texts of inet_pton without a scope id: eight groups of one to four hex digits joined by ':', or
// fewer around one "::", the last two groups perhaps as an IPv4 tail ("::ffff:192.0.2.1"). Texts with a scope id,
// and all others, go to make_address. Gives the eight 16-bit groups, those that a "::" stands for as zeros. A table
// classifies each byte, since a branch on digit against letter would be mispredicted often.
inline bool parse_v6_bytewise(const char *p, const char *end, std::uint16_t (&out)[8]) noexcept {
    unsigned groups[8];
    int count = 0, gap = -1, digits = 0;
    unsigned v = 0;
    if (p == end) return false;
    if (*p == ':') {
        if (end - p < 2 || p[1] != ':') return false;
        gap = 0;
        p += 2;
    }
    for (; p != end; ++p) {
        const unsigned c = v6_classes[static_cast<unsigned char>(*p)];
        if (c < 16) {
            if (++digits > 4) return false;
            v = v << 4 | c;
        } else if (c == 16 && digits > 0) {  // the ':' after a group
            if (count == 8 || p + 1 == end) return false;
            groups[count++] = v;
            v = 0;
            digits = 0;
        } else if (c == 16) {  // the second ':' of a "::"
            if (gap >= 0) return false;
            gap = count;
        } else if (*p == '.' && count <= 6) {  // the group read so far begins an IPv4 tail, which ends the text
            std::uint32_t tail;
            if (!parse_v4(p - digits, end, tail)) return false;
            groups[count++] = tail >> 16;
            groups[count++] = tail & 0xffff;
            digits = 0;
            break;
        } else {
            return false;
        }
    }
    if (digits > 0) {
        if (count == 8) return false;
        groups[count++] = v;
    }
    if (gap < 0 ? count != 8 : count > 7) return false;
    const int tail = gap < 0 ? 0 : count - gap;
    for (std::uint16_t &group : out) group = 0;
    for (int i = 0; i < count; ++i) out[i < count - tail ? i : 8 - count + i] = static_cast<std::uint16_t>(groups[i]);
    return true;
}

// What parse_v6_bytewise accepts, and the same groups: the common texts read the faster way.
inline bool parse_v6_groups(const char *p, const char *end, std::uint16_t (&out)[8]) noexcept {
    const v6_reading common = parse_v6_common(p, end, out);
    return common == v6_reading::taken || (common == v6_reading::unsure && parse_v6_bytewise(p, end, out));
}

// parse_v6_groups, as the 16 bytes of the address.
inline bool parse_v6(const char *p, const char *end, std::array<unsigned char, 16> &bytes) noexcept {
    std::uint16_t groups[8];
    if (!parse_v6_groups(p, end, groups)) return false;
    for (int k = 0; k < 8; ++k) {
        bytes[2 * k] = static_cast<unsigned char>(groups[k] >> 8);
        bytes[2 * k + 1] = static_cast<unsigned char>(groups[k]);
    }
    return true;
}

// An address field as make_address would parse it up to its first NUL; false for text that is no address.
inline bool try_parse_address(std::string_view field, Address &out) {
    // Neither fast parser takes a NUL, so a field they accept whole holds none.
    const auto fast = [&](std::string_view text) {
        std::uint32_t v4;
        std::array<unsigned char, 16> v6;
        if (parse_v4(text.data(), text.data() + text.size(), v4)) {
            out = Address(boost::asio::ip::address_v4(v4));
            return true;
        }
        if (parse_v6(text.data(), text.data() + text.size(), v6)) {
            out = Address(boost::asio::ip::address_v6(v6));
            return true;
        }
        return false;
    };
    if (fast(field)) return true;
    const void *nul = std::memchr(field.data(), '\0', field.size());
    if (nul != nullptr) {
        field = field.substr(0, static_cast<std::size_t>(static_cast<const char *>(nul) - field.data()));
        if (fast(field)) return true;
    }
    boost::system::error_code ec;
    out = boost::asio::ip::make_address(std::string(field).c_str(), ec);
    return !ec;
}

// An address field of the loader; a field that is no address fails the line.
inline Address parse_address(std::string_view field, int number, const std::string &path, std::size_t line) {
    Address a;
    if (!try_parse_address(field, a)) fail_address(field, number, path, line);
    return a;
}

// Eight bytes at a time: 0x80 in each byte of v that is zero, nothing elsewhere.
inline std::uint64_t zero_bytes(std::uint64_t v) noexcept {
    constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7fULL;
    return ~(((v & low7) + low7) | v | low7);
}

inline constexpr std::uint64_t every_byte(unsigned char c) noexcept { return 0x0101010101010101ULL * c; }

// Eight bytes with the first one in the lowest bits, whatever the machine's byte order.
inline std::uint64_t load_word(const char *p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) {
        std::uint64_t r = 0;
        for (int i = 0; i < 8; ++i, w >>= 8) r = r << 8 | (w & 0xff);
        w = r;
    }
    return w;
}

// Plain loops that compilers turn into vector code; a byte-wide inner sum keeps the lanes narrow.
inline std::size_t count_lf(const char *p, std::size_t size) noexcept {
    std::size_t count = 0;
    while (size > 0) {
        const std::size_t n = std::min<std::size_t>(size, 255);
        unsigned char part = 0;
        for (std::size_t i = 0; i < n; ++i) part = static_cast<unsigned char>(part + (p[i] == '\n'));
        count += part;
        p += n;
        size -= n;
    }
    return count;
}

// One line of the buffer: its first five fields (as many as it has), its field count up to five and
// where it stops (its LF, or end when the buffer holds no LF for it).
struct split_line {
    struct span {
        const char *data;
        std::size_t size;
        operator std::string_view() const noexcept { return std::string_view(data, size); }
    };
    span field[min_fields];  // left uninitialised: only the first `fields` are set
    std::size_t fields;
    const char *stop;
};

// The TABs and LFs among the separator_block bytes at w: a mask with separator_bits bits for each byte, the
// first byte's lowest, whose lowest bit is set for each of them and whose other bits are clear.
#if defined(__SSE2__)
inline constexpr std::size_t separator_block = 16, separator_bits = 1;
inline std::uint64_t separators(const char *w) noexcept {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(w));
    const __m128i found =
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(found));
}
#else
inline constexpr std::size_t separator_block = 8, separator_bits = 8;
inline std::uint64_t separators(const char *w) noexcept {
    const std::uint64_t word = load_word(w);
    return (zero_bytes(word ^ every_byte('\t')) | zero_bytes(word ^ every_byte('\n'))) >> 7;
}
#endif

// Finds the TABs and the LF of the line at p a block at a time. Reads whole blocks, so up to
// separator_block - 1 bytes past end must be readable; what lies there is ignored.
inline split_line split(const char *p, const char *end) noexcept {
    split_line line;
    line.fields = 0;
    const char *start = p;
    for (const char *w = p; w < end; w += separator_block) {
        for (std::uint64_t mask = separators(w); mask != 0; mask &= mask - 1) {
            const char *sep = w + std::countr_zero(mask) / separator_bits;
            if (sep >= end) break;
            line.field[line.fields++] = {start, static_cast<std::size_t>(sep - start)};
            if (*sep == '\n') {
                line.stop = sep;
                return line;
            }
            start = sep + 1;
            if (line.fields == min_fields) {
                const void *lf = std::memchr(start, '\n', static_cast<std::size_t>(end - start));
                line.stop = lf ? static_cast<const char *>(lf) : end;
                return line;
            }
        }
    }
    line.field[line.fields++] = {start, static_cast<std::size_t>(end - start)};
    line.stop = end;
    return line;
}

/// The search key of an IPv6 address: its 16 bytes as two big-endian halves (the scope id is not in it).
struct v6_key {
    std::uint64_t high;
    std::uint64_t low;
    // Without branches: the search takes each step on a comparison no predictor can guess.
    friend bool operator<(const v6_key &a, const v6_key &b) noexcept {
        return (a.high < b.high) | ((a.high == b.high) & (a.low < b.low));
    }
    friend bool operator==(const v6_key &a, const v6_key &b) noexcept = default;
};

inline v6_key make_v6_key(const boost::asio::ip::address_v6 &a) noexcept {
    const boost::asio::ip::address_v6::bytes_type bytes = a.to_bytes();
    v6_key key{0, 0};
    for (int i = 0; i < 8; ++i) key.high = key.high << 8 | bytes[i];
    for (int i = 8; i < 16; ++i) key.low = key.low << 8 | bytes[i];
    return key;
}

inline boost::asio::ip::address_v6 make_v6_address(const v6_key &key, boost::asio::ip::scope_id_type scope) noexcept {
    boost::asio::ip::address_v6::bytes_type bytes;
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>(key.high >> (56 - 8 * i));
        bytes[8 + i] = static_cast<unsigned char>(key.low >> (56 - 8 * i));
    }
    return boost::asio::ip::address_v6(bytes, scope);
}

// parse_v6_groups, as the search key.
inline bool parse_v6(const char *p, const char *end, v6_key &key) noexcept {
    std::uint16_t groups[8];
    if (!parse_v6_groups(p, end, groups)) return false;
    const auto half = [&](int at) {
        return std::uint64_t{groups[at]} << 48 | std::uint64_t{groups[at + 1]} << 32 |
               std::uint64_t{groups[at + 2]} << 16 | groups[at + 3];
    };
    key = {half(0), half(4)};
    return true;
}

// The key of an address in a table of one family: false for an address of the other family, or one with a
// scope id, which no key holds.
inline bool key_of(const Address &a, std::uint32_t &key) noexcept {
    if (!a.is_v4()) return false;
    key = a.to_v4().to_uint();
    return true;
}
inline bool key_of(const Address &a, v6_key &key) noexcept {
    if (!a.is_v6() || a.to_v6().scope_id() != 0) return false;
    key = make_v6_key(a.to_v6());
    return true;
}
// The leading half of an IPv6 address whose trailing half is zero, as the start of every prefix of up to 64 bits,
// or of any IPv6 address for the final end of a table (any_trailing).
inline bool leading_half(const Address &a, std::uint64_t &key, bool any_trailing) noexcept {
    v6_key whole;
    if (!key_of(a, whole) || (whole.low != 0 && !any_trailing)) return false;
    key = whole.high;
    return true;
}

// Asks for a table's storage to come in huge pages where the system has them, before it is touched: lookups
// then miss the TLB far less, and the load takes far fewer page faults. Only advice; nothing changes.
inline void advise_huge(const void *data, std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto from = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (from + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = (from + size) & ~(huge - 1);
    if (first < last) madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

template <class T>
void advise_huge(const std::vector<T> &table) noexcept {
    advise_huge(table.data(), table.capacity() * sizeof(T));
}

// Has the kernel map the pages of [data, data + size) writable now, so that the thread that fills them later does
// not take one fault per page; several threads can do it for parts of one table at once. Only a head start: where
// the system cannot, the pages come on first use as always.
inline void prefault(void *data, std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    constexpr std::uintptr_t page = 4096;
    const auto from = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (from < to) madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)size;
#endif
}

inline void prefetch(const void *p) noexcept {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

// A key as one unsigned number, most significant bit first, and back, where the compiler has one that wide.
template <class Key>
struct wide_key;

template <std::unsigned_integral Key>
struct wide_key<Key> {
    using type = Key;
    static constexpr unsigned bits = std::numeric_limits<Key>::digits;
    static type of(Key key) noexcept { return key; }
    static Key key(type number) noexcept { return number; }
    static unsigned leading_zeros(type number) noexcept { return static_cast<unsigned>(std::countl_zero(number)); }
};

#if defined(__SIZEOF_INT128__)
template <>
struct wide_key<v6_key> {
    __extension__ typedef unsigned __int128 type;
    static constexpr unsigned bits = 128;
    static type of(const v6_key &key) noexcept { return static_cast<type>(key.high) << 64 | key.low; }
    static v6_key key(type number) noexcept {
        return {static_cast<std::uint64_t>(number >> 64), static_cast<std::uint64_t>(number)};
    }
    static unsigned leading_zeros(type number) noexcept {
        const auto high = static_cast<std::uint64_t>(number >> 64);
        return static_cast<unsigned>(high != 0 ? std::countl_zero(high)
                                               : 64 + std::countl_zero(static_cast<std::uint64_t>(number)));
    }
};
#endif

template <class Key, class = void>
inline constexpr bool has_wide_key = false;
template <class Key>
inline constexpr bool has_wide_key<Key, std::void_t<typename wide_key<Key>::type>> = true;

// The key of a start in a search shadow; final for the table's last entry, the final end. A 64-bit key is the
// leading half of an IPv6 start.
template <class Key>
inline bool start_key(const Address &a, Key &key, bool final) noexcept {
    if constexpr (std::is_same_v<Key, std::uint64_t>) {
        return leading_half(a, key, final);
    } else {
        (void)final;
        return key_of(a, key);
    }
}

// A shadow of one start table: its keys in Eytzinger (breadth-first) order, which a search walks with
// the next levels already on their way into the cache. It stands for the table only while the table is
// the one it was built from and that table is sorted and of one family with no scope ids; otherwise the
// lookup searches the table itself. Built before the tables are swapped in, read-only afterwards.
template <class Key>
class start_index {
    static constexpr std::size_t tree_align = 64;  // a node's 16 descendants share cache lines

public:
    start_index() = default;

    // Keys of the table, or nothing usable for a table out of order or with another kind of address.
    explicit start_index(const std::vector<Address> &starts) : starts_(starts.data()), size_(starts.size()) {
        if (size_ == 0) {
            usable_ = true;
            return;
        }
        tree_.reset(static_cast<Key *>(::operator new((size_ + 1) * sizeof(Key), std::align_val_t{tree_align})));
        height_ = std::bit_width(size_);
        last_level_ = size_ - ((std::size_t{1} << (height_ - 1)) - 1);
        // In-order walk of the implicit tree: node k takes the rank-th smallest key.
        std::size_t k = 1;
        while (2 * k <= size_) k *= 2;
        for (std::size_t rank = 0; rank < size_; ++rank) {
            const Address &a = starts[rank];
            if (!start_key(a, tree_[k], rank + 1 == size_) || (rank > 0 && a < starts[rank - 1])) {
                tree_.reset();
                return;
            }
            if (2 * k + 1 <= size_) {
                k = 2 * k + 1;
                while (2 * k <= size_) k *= 2;
            } else {
                while (k & 1) k >>= 1;
                k >>= 1;
            }
        }
        start_key(starts.front(), first_, size_ == 1);
        start_key(starts.back(), last_, true);
        build_shortcut();
        usable_ = true;
    }

    start_index(start_index &&) noexcept = default;
    start_index &operator=(start_index &&) noexcept = default;

    // True when this index stands for exactly that table.
    bool serves(const std::vector<Address> &starts) const noexcept {
        return usable_ && starts_ == starts.data() && size_ == starts.size();
    }

    std::size_t size() const noexcept { return size_; }
    const Key &first() const noexcept { return first_; }
    const Key &last() const noexcept { return last_; }

    // The number of keys not above x: the standard upper bound over the sorted table.
    std::size_t upper_bound(const Key &x) const noexcept {
        // The 16 descendants four levels down lie side by side: one cache line of IPv4 keys, four of IPv6.
        constexpr std::size_t ahead = 16, per_line = 64 / sizeof(Key);
        const Key *tree = tree_.get();
        std::size_t k = 1;
        if constexpr (has_wide_key<Key>) {
            if (shortcut_) k = shortcut_[bucket(x)];
        }
        // The four levels below the start are asked for at once; from there on, each step asks for the level
        // four below it.
        for (std::size_t level = 1; level <= 4 && (k << level) <= size_; ++level) {
            const std::size_t from = k << level, to = std::min(from + (std::size_t{1} << level) - 1, size_);
            for (std::size_t node = from; node < to + per_line; node += per_line) prefetch(tree + std::min(node, to));
        }
        for (; k * ahead + ahead <= size_ + 1; k = 2 * k + !(x < tree[k])) {
            for (std::size_t line = 0; line < ahead; line += per_line) prefetch(tree + k * ahead + line);
        }
        while (k <= size_) k = 2 * k + !(x < tree[k]);  // the levels whose descendants four down are not all there
        // The last step to the left ended at the first key above x; none means all keys are not above x.
        k >>= std::countr_one(k) + 1;
        return k == 0 ? size_ : rank(k);
    }

    // upper_bound of xs[0..n) into out, in groups that descend level by level side by side: each step of a
    // group waits for no memory that the step before it asked for, so the misses of a group overlap.
    void upper_bounds(const Key *xs, std::size_t n, std::size_t *out) const noexcept {
        constexpr std::size_t group = 16;
        if (size_ == 0) {
            std::fill(out, out + n, std::size_t{0});
            return;
        }
        const Key *tree = tree_.get();
        // Every path passes through all complete levels; only some reach the last, partial one.
        const std::size_t complete = height_ - 1;
        for (std::size_t base = 0; base < n; base += group) {
            const std::size_t g = std::min(group, n - base);
            const Key *x = xs + base;
            std::size_t k[group];
            for (std::size_t i = 0; i < g; ++i) k[i] = 1;
            // The top levels stay in cache; below them each step asks for the grandchildren of the node it
            // reaches, which share a cache line.
            constexpr std::size_t cached_levels = 8;
            std::size_t level = 0;
            for (; level < std::min(complete, cached_levels); ++level) {
                for (std::size_t i = 0; i < g; ++i) k[i] = 2 * k[i] + !(x[i] < tree[k[i]]);
            }
            for (; level < complete; ++level) {
                for (std::size_t i = 0; i < g; ++i) {
                    k[i] = 2 * k[i] + !(x[i] < tree[k[i]]);
                    prefetch(tree + std::min(4 * k[i], size_));
                }
            }
            for (std::size_t i = 0; i < g; ++i) {
                std::size_t node = k[i];
                if (node <= size_) node = 2 * node + !(x[i] < tree[node]);
                node >>= std::countr_one(node) + 1;
                out[base + i] = node == 0 ? size_ : rank(node);
            }
        }
    }

private:
    struct aligned_delete {
        void operator()(Key *p) const noexcept { ::operator delete(p, std::align_val_t{tree_align}); }
    };

    using wide = wide_key<Key>;

    // Every key of the table shares the first prefix_ bits of first_ and last_; the next shortcut_bits_ bits
    // of an address number its bucket.
    std::size_t bucket(const Key &x) const noexcept {
        return static_cast<std::size_t>(wide::of(x) << prefix_ >> (wide::bits - shortcut_bits_));
    }

    // For each bucket of addresses between the first and the last key, the deepest node that the search for
    // every address of the bucket passes: the searches start there, some levels down. The levels above are
    // the ones that every address of the bucket steps through alike, and a lookup of a few addresses over
    // and over walks them one dependent load after the other.
    void build_shortcut() {
        if constexpr (has_wide_key<Key>) {
            using number = typename wide::type;
            if (size_ < 64 || size_ > 0xffffffffu) return;
            const number low = wide::of(first_), high = wide::of(last_);
            prefix_ = low == high ? wide::bits - 1 : wide::leading_zeros(low ^ high);
            shortcut_bits_ = std::min({16u, wide::bits - prefix_, static_cast<unsigned>(std::bit_width(size_)) - 2});
            shortcut_.reset(new std::uint32_t[std::size_t{1} << shortcut_bits_]);
            const unsigned rest = wide::bits - prefix_ - shortcut_bits_;
            const number top = prefix_ == 0 ? number{0} : low >> (wide::bits - prefix_) << (wide::bits - prefix_);
            const number fill = rest == 0 ? number{0} : ~number{0} >> (wide::bits - rest);
            const Key *tree = tree_.get();
            for (std::size_t b = bucket(first_); b <= bucket(last_); ++b) {
                const Key from = wide::key(top | static_cast<number>(b) << rest);
                const Key to = wide::key(top | static_cast<number>(b) << rest | fill);
                std::size_t k = 1;
                for (bool right; k <= size_ && (right = !(from < tree[k])) == !(to < tree[k]);) k = 2 * k + right;
                shortcut_[b] = static_cast<std::uint32_t>(k);
            }
        }
    }

    // In-order position of node k: its position in the perfect tree of this height, less the nodes of
    // the last level that the perfect tree has in front of it and this one lacks.
    std::size_t rank(std::size_t k) const noexcept {
        const auto level = static_cast<std::size_t>(std::bit_width(k)) - 1;
        const std::size_t perfect = ((2 * (k - (std::size_t{1} << level)) + 1) << (height_ - 1 - level)) - 1;
        const std::size_t before = (perfect + 1) / 2;
        return perfect - (before > last_level_ ? before - last_level_ : 0);
    }

    const Address *starts_ = nullptr;
    std::size_t size_ = 0;
    bool usable_ = false;
    std::size_t height_ = 0;
    std::size_t last_level_ = 0;
    Key first_{};
    Key last_{};
    std::unique_ptr<Key[], aligned_delete> tree_;
    unsigned prefix_ = 0, shortcut_bits_ = 0;
    std::unique_ptr<std::uint32_t[]> shortcut_;
};

// A shadow of one start table by buckets: for each bucket of addresses (the bits that follow the leading bits every
// key shares, 16 of them at most) the number of keys below the bucket, and the keys in order as the bits that follow
// the bucket's (Low holds them): within a bucket they order the keys as the whole keys do. A search reads its
// bucket's bounds, halves a bucket wider than the window, and counts the keys not above x among the window that is
// left, with no branch on the keys. So a lookup touches a few lines where a tree search would touch one per level,
// and a set of addresses asked for over and over stays in cache.
// The IPv4 one keeps 16 bits of each key and counts 16 of them at once. The one of the IPv6 leading halves keeps
// them whole and halves down to one key, the same number of times for every address, so that no test of the
// halving is mispredicted. Stands for its table only as start_index does; built before the tables are swapped in,
// read-only afterwards.
template <class Key, class Low, std::size_t window>
class bucket_index {
    static_assert(std::is_unsigned_v<Key> && std::is_unsigned_v<Low> && sizeof(Low) <= sizeof(Key));
    static constexpr unsigned key_bits = std::numeric_limits<Key>::digits;
    static constexpr unsigned max_bits = 16;

public:
    bucket_index() = default;

    explicit bucket_index(const std::vector<Address> &starts) : starts_(starts.data()), size_(starts.size()) {
        if (size_ == 0) {
            usable_ = true;
            return;
        }
        if (size_ > 0xffffffffu) return;
        if (!start_key(starts.front(), first_, size_ == 1) || !start_key(starts.back(), last_, true) ||
            last_ < first_) {
            return;
        }
        prefix_ = first_ == last_ ? key_bits - 1 : static_cast<unsigned>(std::countl_zero(first_ ^ last_));
        bits_ = std::min(max_bits, key_bits - prefix_);
        // Lows narrower than the key need every bit after the bucket's; whole ones leave the buckets fewer than the
        // keys, about four keys to a bucket.
        if constexpr (sizeof(Low) == sizeof(Key)) {
            const auto width = static_cast<unsigned>(std::bit_width(size_));
            bits_ = std::min(bits_, width > 3 ? width - 2 : 1u);
        } else if (key_bits - prefix_ - bits_ > std::numeric_limits<Low>::digits) {
            return;
        }
        const unsigned rest = key_bits - prefix_ - bits_;
        low_mask_ = rest == 0 ? Low{0} : static_cast<Low>(~Key{0} >> (key_bits - rest));
        // The keys, then a window's worth more, so that a window from any lower bound can be read whole.
        lows_.reset(static_cast<Low *>(::operator new((size_ + window) * sizeof(Low), std::align_val_t{line})));
        const std::size_t buckets = std::size_t{1} << bits_;
        bounds_.reset(new std::uint32_t[buckets + 1]);
        // One pass over the table: a key out of order or of the other family leaves nothing usable.
        Key previous = first_;
        std::size_t b = 0, widest = 0;
        for (std::size_t i = 0; i < size_; ++i) {
            Key key;
            if (!start_key(starts[i], key, i + 1 == size_) || key < previous) {
                lows_.reset();
                bounds_.reset();
                return;
            }
            previous = key;
            lows_[i] = low(key);
            for (; b <= bucket(key); ++b) {
                bounds_[b] = static_cast<std::uint32_t>(i);
                if (b > 0) widest = std::max<std::size_t>(widest, bounds_[b] - bounds_[b - 1]);
            }
        }
        for (; b <= buckets; ++b) {
            bounds_[b] = static_cast<std::uint32_t>(size_);
            widest = std::max<std::size_t>(widest, bounds_[b] - bounds_[b - 1]);
        }
        std::fill(lows_.get() + size_, lows_.get() + size_ + window, std::numeric_limits<Low>::max());
        // For the searches that halve a fixed number of times: each step keeps the larger half, and enough of them
        // leave the widest bucket a window.
        if constexpr (window == 1) {
            for (steps_ = 0; widest > window; ++steps_) widest -= widest / 2;
        }
        usable_ = true;
    }

    bucket_index(bucket_index &&) noexcept = default;
    bucket_index &operator=(bucket_index &&) noexcept = default;

    bool serves(const std::vector<Address> &starts) const noexcept {
        return usable_ && starts_ == starts.data() && size_ == starts.size();
    }

    std::size_t size() const noexcept { return size_; }
    Key first() const noexcept { return first_; }
    Key last() const noexcept { return last_; }

    // The number of keys not above x: the standard upper bound over the sorted table. along, when given, is a table
    // of along_size entries of along_width bytes, position for position with the ranges (one fewer than the keys):
    // the entries of the ranges that x may fall in, from the one before its bucket to the bucket's last, are asked
    // for while the keys are read (the first and the last of them: most buckets' entries span a line or two), for a
    // caller that reads one of them next.
    std::size_t upper_bound(Key x, const unsigned char *along = nullptr, std::size_t along_size = 0,
                            std::size_t along_width = 0) const noexcept {
        if (size_ == 0 || x < first_) return 0;
        if (last_ <= x) return size_;
        const std::size_t b = bucket(x);
        const std::size_t lo = bounds_[b], hi = bounds_[b + 1];
        if (along_size > 0) {
            // Both within along, which may hold fewer entries than there are keys (the final end, a short table).
            prefetch(along + along_width * std::min(lo - (lo != 0), along_size - 1));
            prefetch(along + along_width * (std::min(hi, along_size) - (hi != 0)));
        }
        return count(x, lo, hi);
    }

    // upper_bound of xs[0..n) into out, in groups whose steps ask ahead: all bounds of a group, then all windows.
    void upper_bounds(const Key *xs, std::size_t n, std::size_t *out) const noexcept {
        constexpr std::size_t group = 16;
        for (std::size_t base = 0; base < n; base += group) {
            const std::size_t g = std::min(group, n - base);
            const Key *x = xs + base;
            std::size_t b[group];
            for (std::size_t i = 0; i < g; ++i) {
                b[i] = size_ == 0 ? 0 : bucket(std::clamp(x[i], first_, last_));
                if (size_ != 0) prefetch(&bounds_[b[i]]);
            }
            if (size_ == 0) {
                std::fill(out + base, out + base + g, std::size_t{0});
                continue;
            }
            for (std::size_t i = 0; i < g; ++i) {
                prefetch(&lows_[bounds_[b[i]]]);
                prefetch(&lows_[bounds_[b[i]] + window - 1]);
            }
            for (std::size_t i = 0; i < g; ++i) {
                out[base + i] = x[i] < first_  ? 0
                                : last_ <= x[i] ? size_
                                                : count(x[i], bounds_[b[i]], bounds_[b[i] + 1]);
            }
        }
    }

private:
    static constexpr std::size_t line = 64;

    struct aligned_delete {
        void operator()(Low *p) const noexcept { ::operator delete(p, std::align_val_t{line}); }
    };

    // For an x that shares the keys' leading prefix_ bits.
    std::size_t bucket(Key x) const noexcept { return static_cast<std::size_t>((x << prefix_) >> (key_bits - bits_)); }
    // The bits after x's bucket.
    Low low(Key x) const noexcept { return static_cast<Low>(x & low_mask_); }

    // The upper bound of x, which lies in [lo, hi], the keys of x's bucket: every key before lo is below x and every
    // key from hi on above it. The keys from hi on are of later buckets, so their low bits are not counted.
    std::size_t count(Key x, std::size_t lo, std::size_t hi) const noexcept {
        const Low *lows = lows_.get();
        const Low v = low(x);
        std::size_t n = hi - lo;
        if constexpr (window > 1) {
            // Most buckets need no halving, and a branch lets the processor read the window while the last test
            // is still on its way; halving by selects made random lookups slower here.
            while (n > window) {
                const std::size_t half = n / 2;
                if (lows[lo + half] <= v) {
                    lo += half;
                    n -= half;
                } else {
                    n = half;
                }
            }
        } else {
            // The same number of steps for every address: the bound lies in [lo, lo + n], a key not above x moves
            // lo up to it, one above x leaves it.
            for (unsigned step = 0; step < steps_; ++step) {
                const std::size_t half = n / 2;
                lo = lows[lo + half] <= v ? lo + half : lo;
                n -= half;
            }
        }
        // At most a window is left, whose keys not above x come first: the bound is at its first key above x.
#if defined(__SSE2__)
        if constexpr (std::is_same_v<Low, std::uint16_t> && window == 16) {
            const __m128i value = _mm_set1_epi16(static_cast<short>(v));
            // A key less v saturates to zero exactly where the key is not above v.
            const auto not_above = [&](const Low *keys) {
                const __m128i eight = _mm_loadu_si128(reinterpret_cast<const __m128i *>(keys));
                return _mm_cmpeq_epi16(_mm_subs_epu16(eight, value), _mm_setzero_si128());
            };
            const auto low_keys = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(not_above(lows + lo),
                                                                                        not_above(lows + lo + 8))));
            return lo + static_cast<std::size_t>(std::countr_zero((~low_keys & 0xffffu) | 1u << n));
        }
#endif
        const auto left = static_cast<Low>(n);
        Low not_above = 0;
        for (Low i = 0; i < window; ++i) not_above += static_cast<Low>((i < left) & (lows[lo + i] <= v));
        return lo + not_above;
    }

    const Address *starts_ = nullptr;
    std::size_t size_ = 0;
    bool usable_ = false;
    Key first_ = 0, last_ = 0;
    unsigned prefix_ = 0, bits_ = 0, steps_ = 0;
    Low low_mask_ = 0;
    std::unique_ptr<Low[], aligned_delete> lows_;
    std::unique_ptr<std::uint32_t[]> bounds_;
};

/// The shadow of the IPv4 start table.
using v4_index = bucket_index<std::uint32_t, std::uint16_t, 16>;
/// The leading halves of the IPv6 start table, for a table of prefixes of up to 64 bits.
using v6_high_index = bucket_index<std::uint64_t, std::uint64_t, 1>;

// The shadow of the IPv6 start table: a v6_high_index of the starts' leading halves when every range starts with a
// trailing half of zero, as prefixes of up to 64 bits do (all of the public table), else a start_index of the whole
// keys. A start (h, 0) is not above x exactly when h is not above x.high, so both give the same upper bound, up to
// the final end, whose trailing half may be anything: of leading halves, it counts as soon as its leading half is not
// above x, and for an x not above the final end resolve() takes either count to the same range. The narrow one takes
// half the memory, and a search of it reads a few cache lines where the tree's reads one for each level. Stands for
// its table only as start_index does.
class v6_index {
public:
    v6_index() = default;
    explicit v6_index(const std::vector<Address> &starts) : narrow_(starts) {
        if (!narrow_.serves(starts)) {
            narrow_ = v6_high_index();
            whole_ = start_index<v6_key>(starts);
            narrowed_ = false;
        }
        if (!starts.empty()) {
            key_of(starts.front(), first_);
            key_of(starts.back(), last_);
        }
    }

    bool serves(const std::vector<Address> &starts) const noexcept {
        return narrowed_ ? narrow_.serves(starts) : whole_.serves(starts);
    }
    std::size_t size() const noexcept { return narrowed_ ? narrow_.size() : whole_.size(); }
    const v6_key &first() const noexcept { return first_; }
    const v6_key &last() const noexcept { return last_; }
    /// True when the keys are the leading halves alone.
    bool narrow() const noexcept { return narrowed_; }

    // along as for bucket_index::upper_bound; the tree of whole keys asks for none of it.
    std::size_t upper_bound(const v6_key &x, const unsigned char *along = nullptr, std::size_t along_size = 0,
                            std::size_t along_width = 0) const noexcept {
        return narrowed_ ? narrow_.upper_bound(x.high, along, along_size, along_width) : whole_.upper_bound(x);
    }
    void upper_bounds(const v6_key *xs, std::size_t n, std::size_t *out) const noexcept {
        if (!narrowed_) {
            whole_.upper_bounds(xs, n, out);
            return;
        }
        constexpr std::size_t block = 256;
        std::uint64_t highs[block];
        for (std::size_t base = 0; base < n; base += block) {
            const std::size_t m = std::min(block, n - base);
            for (std::size_t i = 0; i < m; ++i) highs[i] = xs[base + i].high;
            narrow_.upper_bounds(highs, m, out + base);
        }
    }

private:
    v6_high_index narrow_;
    start_index<v6_key> whole_;
    bool narrowed_ = true;
    v6_key first_{}, last_{};  // the table's, whole
};

// Allocator for the working memory of a build: large blocks are mapped and unmapped directly, so that none
// of it stays in the process's resident memory once the build is done, as freed heap blocks would.
template <class T>
struct scratch_allocator {
    using value_type = T;
    static constexpr std::size_t mapped_from = std::size_t{1} << 16;

    scratch_allocator() = default;
    template <class U>
    scratch_allocator(const scratch_allocator<U> &) noexcept {}

    T *allocate(std::size_t n) {
#if defined(__linux__)
        if (n * sizeof(T) >= mapped_from) {
            void *p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            advise_huge(p, n * sizeof(T));
            return static_cast<T *>(p);
        }
#endif
        return static_cast<T *>(::operator new(n * sizeof(T)));
    }
    void deallocate(T *p, std::size_t n) noexcept {
#if defined(__linux__)
        if (n * sizeof(T) >= mapped_from) {
            munmap(p, n * sizeof(T));
            return;
        }
#endif
        ::operator delete(p);
    }
    template <class U>
    friend bool operator==(const scratch_allocator &, const scratch_allocator<U> &) noexcept {
        return true;
    }
};

template <class T>
using scratch_vector = std::vector<T, scratch_allocator<T>>;

// Entry i of a table of numbers of `width` bytes (3 or 4), least significant byte first. Four bytes are read
// whatever the width: the table has room behind its last entry.
inline std::uint32_t read_id(const unsigned char *ids, std::size_t width, std::size_t i) noexcept {
    const unsigned char *p = ids + i * width;
    std::uint32_t v;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, sizeof v);
    } else {
        v = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
    }
    return width == 4 ? v : v & 0xffffffu;
}

// Sets entry i of such a table to id, which fits in `width` bytes; only that entry's bytes are written.
inline void write_id(unsigned char *ids, std::size_t width, std::size_t i, std::uint32_t id) noexcept {
    unsigned char *p = ids + i * width;
    for (std::size_t b = 0; b < width; ++b) p[b] = static_cast<unsigned char>(id >> (8 * b));
}

// Storage for a shadow that is read at random: aligned to 2 MiB when it is at least that big, with advice for
// huge pages over all of it that fills whole ones, so that lookups miss the TLB less. Not initialised.
class shadow_storage {
    static constexpr std::size_t huge = std::size_t{2} << 20;

public:
    shadow_storage() = default;
    explicit shadow_storage(std::size_t size)
        : data_(size == 0 ? nullptr : static_cast<std::byte *>(::operator new(size, std::align_val_t{align_of(size)})),
                aligned_delete{align_of(size)}) {
        advise_huge(data_.get(), size);
    }
    std::byte *data() const noexcept { return data_.get(); }

private:
    static std::size_t align_of(std::size_t size) noexcept { return size >= huge ? huge : 64; }
    struct aligned_delete {
        std::size_t align;
        void operator()(std::byte *p) const noexcept { ::operator delete(p, std::align_val_t{align}); }
    };
    std::unique_ptr<std::byte[], aligned_delete> data_{nullptr, aligned_delete{64}};
};

}  // namespace detail

/// One range's two texts as views of the engine's storage: the AS number and the description, byte for byte.
struct info_view {
    std::string_view asn;
    std::string_view description;
    friend bool operator==(const info_view &, const info_view &) = default;
};

/// A compact shadow of both info tables of one load: the distinct (AS number, description) pairs numbered from 0
/// in the order they first appear (the IPv4 table first), for each range the number of its pair, and for each
/// pair the range where it first appears, whose texts it reads. The numbers can index a dictionary of the pairs,
/// or anything made once per pair, such as a lookup's answer. It stands for the tables it was built from only
/// while serves() says so; its views are of those tables' strings, valid while their entries are unchanged. Built
/// before the tables are swapped in, read-only afterwards.
class info_pool {
public:
    info_pool() = default;

    /// The pool of these two tables. An empty pool, which serves nothing, when its numbers or its storage
    /// would not fit in 32 bits. Throws std::bad_alloc.
    info_pool(const std::vector<AsnInfo> &ipv4, const std::vector<AsnInfo> &ipv6)
        : ipv4_data_(ipv4.data()), ipv6_data_(ipv6.data()), ipv4_size_(ipv4.size()), ipv6_size_(ipv6.size()) {
        build(ipv4, ipv6);
    }

    info_pool(info_pool &&other) noexcept { swap(other); }
    info_pool &operator=(info_pool &&other) noexcept {
        info_pool(std::move(other)).swap(*this);
        return *this;
    }

    /// True when this pool stands for exactly these two tables.
    bool serves(const std::vector<AsnInfo> &ipv4, const std::vector<AsnInfo> &ipv6) const noexcept {
        return usable_ && ipv4_data_ == ipv4.data() && ipv4_size_ == ipv4.size() && ipv6_data_ == ipv6.data() &&
               ipv6_size_ == ipv6.size();
    }

    /// The number of distinct pairs: every id is below it.
    std::size_t size() const noexcept { return records_; }

    /// A 64-bit key of a pair of texts: equal pairs have equal keys, and distinct pairs almost never share one.
    static std::uint64_t key(std::string_view asn, std::string_view description) noexcept {
        std::uint64_t h = hash_bytes(hash_bytes(0, asn), description);
        h = (h ^ h >> 33) * 0xff51afd7ed558ccdULL;
        h = (h ^ h >> 33) * 0xc4ceb9fe1a85ec53ULL;
        return h ^ h >> 33;
    }

    /// The pair numbered id, id below size(): the texts of the range where it first appears, in the tables.
    info_view record(std::uint32_t id) const noexcept {
        const AsnInfo &info = entry(firsts_[id]);
        return {info.first, info.second};
    }
    /// Asks for where the pair numbered id lies, for a record(id) some time later.
    void prefetch(std::uint32_t id) const noexcept { detail::prefetch(firsts_ + id); }
    /// Asks for the table entry of the pair numbered id, once prefetch(id) has brought in where it lies.
    void prefetch_entry(std::uint32_t id) const noexcept { detail::prefetch(&entry(firsts_[id])); }

    /// The id of the pair of range `range` of the IPv6 table (v6) or of the IPv4 table.
    std::uint32_t id_of(bool v6, std::size_t range) const noexcept {
        return detail::read_id(ids_, width_, v6 ? ipv4_size_ + range : range);
    }

    /// The ids of one table's ranges, position for position: in three bytes each while the pool has at most 2^24
    /// pairs, else in four.
    class id_table {
    public:
        std::size_t size() const noexcept { return size_; }
        std::uint32_t operator[](std::size_t i) const noexcept { return detail::read_id(data_, width_, i); }
        /// Where entry i lies, and the width of an entry, for asking for entries ahead.
        const unsigned char *data() const noexcept { return data_; }
        std::size_t width() const noexcept { return width_; }
        const unsigned char *at(std::size_t i) const noexcept { return data_ + i * width_; }

    private:
        friend class info_pool;
        id_table(const unsigned char *data, std::size_t size, std::size_t width) noexcept
            : data_(data), size_(size), width_(width) {}
        const unsigned char *data_;
        std::size_t size_;
        std::size_t width_;
    };

    /// The id of each IPv4 range's pair, position for position with the ipv4_info it was built from.
    id_table ipv4_ids() const noexcept { return {ids_, ipv4_size_, width_}; }
    /// The id of each IPv6 range's pair, position for position with the ipv6_info it was built from.
    id_table ipv6_ids() const noexcept { return {ids_ + ipv4_size_ * width_, ipv6_size_, width_}; }

    class piecewise;

private:
    struct tables_only {};
    info_pool(const std::vector<AsnInfo> &ipv4, const std::vector<AsnInfo> &ipv6, tables_only) noexcept
        : ipv4_data_(ipv4.data()), ipv6_data_(ipv6.data()), ipv4_size_(ipv4.size()), ipv6_size_(ipv6.size()) {}

    // Storage for the ids of `ranges` ranges of at most `records` records.
    void make_ids(std::size_t ranges, std::size_t records) {
        width_ = records <= (std::size_t{1} << 24) ? 3 : 4;
        ids_storage_ = detail::shadow_storage(ranges * width_ + sizeof(std::uint32_t));
        ids_ = reinterpret_cast<unsigned char *>(ids_storage_.data());
    }
    void set_id(std::size_t i, std::uint32_t id) noexcept { detail::write_id(ids_, width_, i, id); }

    // Range i of both tables, the IPv4 table's first.
    const AsnInfo &entry(std::size_t i) const noexcept {
        return i < ipv4_size_ ? ipv4_data_[i] : ipv6_data_[i - ipv4_size_];
    }

    // The one-pass build keeps a record as its head, the AS number's length in one byte (or long_asn and the
    // length in eight more bytes), then the AS number, then the description, which runs to the next record.
    static constexpr unsigned char long_asn = 0xff;

    struct head {
        char bytes[1 + sizeof(std::uint64_t)];
        std::size_t size;
        explicit head(std::size_t asn) noexcept : bytes{}, size(asn < long_asn ? 1 : sizeof bytes) {
            bytes[0] = static_cast<char>(asn < long_asn ? asn : long_asn);
            if (asn >= long_asn) {
                const std::uint64_t length = asn;
                std::memcpy(bytes + 1, &length, sizeof length);
            }
        }
    };

    void swap(info_pool &other) noexcept {
        std::swap(ipv4_data_, other.ipv4_data_);
        std::swap(ipv6_data_, other.ipv6_data_);
        std::swap(ipv4_size_, other.ipv4_size_);
        std::swap(ipv6_size_, other.ipv6_size_);
        std::swap(usable_, other.usable_);
        std::swap(records_, other.records_);
        std::swap(ids_storage_, other.ids_storage_);
        std::swap(records_storage_, other.records_storage_);
        std::swap(ids_, other.ids_);
        std::swap(width_, other.width_);
        std::swap(firsts_, other.firsts_);
    }

    // Every byte counts, read without going past either string: whole words, then the last word again
    // (overlapping), or for short strings two halves or three bytes.
    static std::uint64_t mix(std::uint64_t h, std::uint64_t w) noexcept { return (h ^ w) * 0x9e3779b97f4a7c15ULL; }
    static std::uint64_t hash_bytes(std::uint64_t h, std::string_view s) noexcept {
        const char *p = s.data();
        const std::size_t n = s.size();
        h = mix(h, n);
        if (n >= 8) {
            for (std::size_t i = 0; i + 8 < n; i += 8) h = mix(h, detail::load_word(p + i));
            return mix(h, detail::load_word(p + n - 8));
        }
        if (n >= 4) {
            std::uint32_t a, b;
            std::memcpy(&a, p, sizeof a);
            std::memcpy(&b, p + n - 4, sizeof b);
            return mix(h, std::uint64_t{a} << 32 | b);
        }
        if (n > 0) {
            const auto c = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
            return mix(h, c(0) << 16 | c(n / 2) << 8 | c(n - 1));
        }
        return h;
    }
    static std::uint32_t hash(std::string_view asn, std::string_view description) noexcept {
        const std::uint64_t h = hash_bytes(hash_bytes(0, asn), description);
        return static_cast<std::uint32_t>((h ^ h >> 29) >> 16);
    }

    // Equal bytes, compared a word at a time (the last word overlapping), without a call.
    static bool same_bytes(const char *a, const char *b, std::size_t n) noexcept {
        if (n >= 8) {
            std::uint64_t diff = 0;
            for (std::size_t i = 0; i + 8 < n; i += 8) diff |= detail::load_word(a + i) ^ detail::load_word(b + i);
            return (diff | (detail::load_word(a + n - 8) ^ detail::load_word(b + n - 8))) == 0;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (a[i] != b[i]) return false;
        }
        return true;
    }

    // The records as they are found, each behind its id and size, and an open-addressing table over them that
    // is at most half full. A probe reads one slot and one record: each slot holds a record's hash and where
    // it starts, plus one (0 is a free slot).
    class builder {
        struct slot {
            std::uint32_t hash;
            std::uint32_t at;
        };
        struct prefix {
            std::uint32_t id;
            std::uint32_t size;
        };

    public:
        // Sized for a table of `ranges` ranges with about one distinct record in four, as in the public data:
        // fewer is no harm, more costs a few regrowths.
        explicit builder(std::size_t ranges) : slots(std::bit_ceil(std::max<std::size_t>(ranges / 2, 4096))) {
            mask = slots.size() - 1;
            bytes.reserve(ranges * 16);
        }

        std::size_t records() const noexcept { return records_; }

        // Hints for a probe that comes later: its first slot, then the record that slot names.
        void prefetch_slot(std::uint32_t hash) const noexcept { detail::prefetch(&slots[hash & mask]); }
        void prefetch_record(std::uint32_t hash) const noexcept {
            const std::uint32_t at = slots[hash & mask].at;
            if (at == 0) return;
            detail::prefetch(bytes.data() + at - 1);
            detail::prefetch(bytes.data() + at - 1 + 63);
        }

        // The id of the record of these texts, of that hash, a new one if it has none yet; false when the
        // storage would outgrow 32 bits.
        bool add(std::string_view asn, std::string_view description, std::uint32_t hash, std::uint32_t &id) {
            const head h(asn.size());
            const std::size_t size = h.size + asn.size() + description.size();
            std::size_t i = hash & mask;
            for (; slots[i].at != 0; i = (i + 1) & mask) {
                if (slots[i].hash != hash) continue;
                const char *p = bytes.data() + slots[i].at - 1;
                prefix known;
                std::memcpy(&known, p, sizeof known);
                p += sizeof known;
                if (known.size == size && same_bytes(p, h.bytes, h.size) &&
                    same_bytes(p + h.size, asn.data(), asn.size()) &&
                    same_bytes(p + h.size + asn.size(), description.data(), description.size())) {
                    id = known.id;
                    return true;
                }
            }
            if (bytes.size() + sizeof(prefix) + size >= 0xffffffffu) return false;
            id = static_cast<std::uint32_t>(records_++);
            const prefix made{id, static_cast<std::uint32_t>(size)};
            slots[i] = {hash, static_cast<std::uint32_t>(bytes.size() + 1)};
            bytes.insert(bytes.end(), reinterpret_cast<const char *>(&made), reinterpret_cast<const char *>(&made + 1));
            bytes.insert(bytes.end(), h.bytes, h.bytes + h.size);
            bytes.insert(bytes.end(), asn.begin(), asn.end());
            bytes.insert(bytes.end(), description.begin(), description.end());
            if (2 * records_ > slots.size()) grow();
            return true;
        }

    private:
        void grow() {
            detail::scratch_vector<slot> wider(2 * slots.size());
            const std::size_t wider_mask = wider.size() - 1;
            for (const slot &s : slots) {
                if (s.at == 0) continue;
                std::size_t j = s.hash & wider_mask;
                while (wider[j].at != 0) j = (j + 1) & wider_mask;
                wider[j] = s;
            }
            slots.swap(wider);
            mask = wider_mask;
        }

        detail::scratch_vector<slot> slots;
        std::size_t mask = 0;
        detail::scratch_vector<char> bytes;
        std::size_t records_ = 0;
    };

    // Numbers the n ranges of table into b, writing each range's id to ids and, for each new record, its range
    // (counted from base) to firsts; false when b's storage would outgrow 32 bits.
    static bool number(const AsnInfo *table, std::size_t n, std::size_t base, builder &b, std::uint32_t *ids,
                       std::vector<std::uint32_t> &firsts) {
        // Most ranges repeat a record met before, which lies anywhere in the slots and the bytes. Each step of a
        // range is asked for `stride` ranges before the next needs it: its entry, its description, then (with
        // the hash) its slot, the record the slot names, and the probe; so the misses of many ranges overlap.
        constexpr std::size_t stride = 16, probe = 3 * stride;
        std::array<std::uint32_t, 2 * stride> hashes{};  // from hashing to the probe, which comes first in a step
        for (std::size_t i = 0; i < n + probe; ++i) {
            const auto at = [&](std::size_t lag) { return i >= lag && i - lag < n; };
            if (at(probe)) {
                const AsnInfo &info = table[i - probe];
                const std::size_t before = b.records();
                if (!b.add(info.first, info.second, hashes[(i - probe) % hashes.size()], *ids++)) return false;
                if (b.records() != before) firsts.push_back(static_cast<std::uint32_t>(base + i - probe));
            }
            if (at(2 * stride)) b.prefetch_record(hashes[(i - 2 * stride) % hashes.size()]);
            if (at(stride)) {
                const AsnInfo &info = table[i - stride];
                hashes[(i - stride) % hashes.size()] = hash(info.first, info.second);
                b.prefetch_slot(hashes[(i - stride) % hashes.size()]);
            }
            if (at(0)) detail::prefetch(table[i].second.data());
            if (i + stride < n) detail::prefetch(&table[i + stride]);
        }
        return true;
    }

    void build(const std::vector<AsnInfo> &ipv4, const std::vector<AsnInfo> &ipv6) {
        const std::size_t total = ipv4.size() + ipv6.size();
        if (total > 0xffffffffu) {
            *this = info_pool();  // range numbers that do not fit: no pool
            return;
        }
        detail::scratch_vector<std::uint32_t> ids(total);
        builder b(total);
        std::vector<std::uint32_t> firsts;
        if (!number(ipv4.data(), ipv4.size(), 0, b, ids.data(), firsts) ||
            !number(ipv6.data(), ipv6.size(), ipv4.size(), b, ids.data() + ipv4.size(), firsts)) {
            *this = info_pool();  // numbers that do not fit: no pool
            return;
        }
        make_ids(total, firsts.size());
        for (std::size_t i = 0; i < total; ++i) set_id(i, ids[i]);
        make_records(firsts.size());
        std::copy(firsts.begin(), firsts.end(), firsts_);
        usable_ = true;
    }

    // Storage for the ranges where `records` records first appear.
    void make_records(std::size_t records) {
        records_ = records;
        records_storage_ = detail::shadow_storage(records * sizeof(std::uint32_t));
        firsts_ = reinterpret_cast<std::uint32_t *>(records_storage_.data());
    }

    const AsnInfo *ipv4_data_ = nullptr, *ipv6_data_ = nullptr;
    std::size_t ipv4_size_ = 0, ipv6_size_ = 0;
    bool usable_ = false;
    std::size_t records_ = 0;
    detail::shadow_storage ids_storage_, records_storage_;
    unsigned char *ids_ = nullptr;
    std::size_t width_ = 4;
    std::uint32_t *firsts_ = nullptr;  // the range where each record first appears, by number
};

/// The pool of two tables built by several threads, by the keys of their pairs (info_pool::key): the loader
/// computes them while it parses each line, or hash(c) does for every chunk c below chunks(). The ranges (the
/// IPv4 table's, then the IPv6 table's) are cut into chunks, and the keys into parts. number(p) for every part p
/// below parts() numbers each part's keys in the order they first appear, reading no texts; join() on one thread
/// numbers all of them in that order; renumber(c) for every chunk gives each range its pair's number and compares
/// the range's texts with its record; then take(). Steps of one kind run on any threads in any order. Should two
/// distinct pairs share a key, take() builds the pool in one pass instead, so the pool always comes out as the
/// one-pass build makes it. A loader that gives the keys can also give each range's part among parts_for(threads)
/// parts, part_of its key, for a build on that many threads: a part then scans one byte a range for its own
/// ranges instead of all the keys. Throws std::bad_alloc.
class info_pool::piecewise {
public:
    piecewise(const std::vector<AsnInfo> &ipv4, const std::vector<AsnInfo> &ipv6, std::size_t parts,
              std::size_t chunk_ranges, const std::uint64_t *ipv4_keys = nullptr,
              const std::uint64_t *ipv6_keys = nullptr, const std::uint8_t *ipv4_parts = nullptr,
              const std::uint8_t *ipv6_parts = nullptr)
        : pool_(ipv4, ipv6, tables_only{}),
          ipv4_(ipv4),
          ipv6_(ipv6),
          total_(ipv4.size() + ipv6.size()),
          chunk_(std::max<std::size_t>(chunk_ranges, 1)),
          parts_(std::clamp<std::size_t>(parts, 1, 255)) {
        if (ipv4_keys != nullptr && ipv6_keys != nullptr) {
            ipv4_keys_ = ipv4_keys;
            ipv6_keys_ = ipv6_keys;
            if (ipv4_parts != nullptr && ipv6_parts != nullptr) {
                ipv4_parts_ = ipv4_parts;
                ipv6_parts_ = ipv6_parts;
            }
        } else {
            own_keys_.resize(total_);
            ipv4_keys_ = own_keys_.data();
            ipv6_keys_ = own_keys_.data() + ipv4.size();
        }
        ids_.resize(total_);
    }

    std::size_t chunks() const noexcept { return (total_ + chunk_ - 1) / chunk_; }
    std::size_t parts() const noexcept { return parts_.size(); }

    /// The number of parts of a build on this many threads.
    static std::size_t parts_for(std::size_t threads) noexcept { return std::clamp<std::size_t>(threads, 1, 255); }
    /// The part of a key, of `count` parts, by the key's upper half; a part's slots go by its lower half.
    static std::uint8_t part_of(std::uint64_t key, std::size_t count) noexcept {
        return static_cast<std::uint8_t>(((key >> 32) * count) >> 32);
    }

    void hash(std::size_t c) noexcept {
        if (own_keys_.empty()) return;  // the loader's keys
        constexpr std::size_t ahead = 8;
        const std::size_t from = c * chunk_, to = std::min(total_, from + chunk_);
        for (std::size_t i = from; i < to; ++i) {
            if (i + 2 * ahead < to) detail::prefetch(&info(i + 2 * ahead));
            if (i + ahead < to) detail::prefetch(info(i + ahead).second.data());
            const AsnInfo &a = info(i);
            own_keys_[i] = info_pool::key(a.first, a.second);
        }
    }

    void number(std::size_t p) {
        if (total_ > 0xffffffffu) return;  // range numbers that do not fit: no pool
        part &mine = parts_[p];
        // An open-addressing table of this part's keys, at most half full: first sized for a pair in eight ranges
        // (one in seven in the public data), grown when there are more.
        std::size_t mask = std::bit_ceil(std::max<std::size_t>(total_ / parts_.size() / 4, 1024)) - 1;
        detail::scratch_vector<slot> slots(mask + 1);
        // Loop invariants held in locals: the stores below could alias the members as far as the compiler knows.
        const std::size_t count = parts_.size();
        std::uint32_t *const ids = ids_.data();
        // The part's keys are first picked out of a block of the table, with no branch on their parts, then
        // numbered with their slots asked for ahead.
        constexpr std::size_t block = 2048, ahead = 16;
        std::uint32_t picked[block];
        // One loop for each way of telling a part (the predicate is a parameter), so that none tests which it is.
        const auto pick = [&picked](std::size_t from, std::size_t to, auto is_mine) {
            std::size_t m = 0;
            for (std::size_t j = from; j < to; ++j) {
                picked[m] = static_cast<std::uint32_t>(j - from);
                m += is_mine(j);
            }
            return m;
        };
        for (const auto &[keys, tags, base, n] :
             {std::tuple{ipv4_keys_, ipv4_parts_, std::size_t{0}, ipv4_.size()},
              std::tuple{ipv6_keys_, ipv6_parts_, ipv4_.size(), ipv6_.size()}}) {
            const std::uint64_t *const key_table = keys;
            const std::uint8_t *const part_table = tags;
            for (std::size_t from = 0; from < n; from += block) {
                const std::size_t to = std::min(n, from + block);
                const std::size_t m =
                    part_table != nullptr
                        ? pick(from, to, [=](std::size_t j) { return part_table[j] == p; })
                        : pick(from, to, [=](std::size_t j) { return part_of(key_table[j], count) == p; });
                for (std::size_t q = 0; q < m; ++q) {
                    if (q + ahead < m) {
                        detail::prefetch(&slots[static_cast<std::size_t>(keys[from + picked[q + ahead]]) & mask]);
                    }
                    const std::size_t j = from + picked[q];
                    const std::uint64_t k = keys[j];
                    std::size_t at = static_cast<std::size_t>(k) & mask;
                    while (slots[at].id != free_slot && slots[at].key != k) at = (at + 1) & mask;
                    std::uint32_t id = slots[at].id;
                    if (id == free_slot) {
                        id = static_cast<std::uint32_t>(mine.first.size());
                        slots[at] = {k, id};
                        mine.first.push_back(static_cast<std::uint32_t>(base + j));
                        if (2 * mine.first.size() > slots.size()) mask = grow(slots);
                    }
                    ids[base + j] = id;
                }
            }
        }
        mine.fits = true;
    }

    // Numbers every part's records in the order they first appear. A record's number is the count of records that
    // first appear before it: the ranges where records first appear are marked in a bitmap, and a record's number
    // is the count of marks below its own.
    void join() {
        std::size_t records = 0;
        for (part &p : parts_) {
            if (!p.fits) return;
            records += p.first.size();
        }
        const std::size_t words = total_ / 64 + 1;
        detail::scratch_vector<std::uint64_t> marks(words, 0);
        for (const part &p : parts_) {
            for (const std::uint32_t i : p.first) marks[i / 64] |= std::uint64_t{1} << (i % 64);
        }
        detail::scratch_vector<std::uint32_t> below(words);  // the marks in the words before each word
        std::uint32_t count = 0;
        for (std::size_t w = 0; w < words; ++w) {
            below[w] = count;
            count += static_cast<std::uint32_t>(std::popcount(marks[w]));
        }
        pool_.make_records(records);
        pool_.make_ids(total_, records);
        for (part &p : parts_) {
            p.to.resize(p.first.size());
            for (std::size_t local = 0; local < p.first.size(); ++local) {
                const std::uint32_t i = p.first[local];
                const std::uint64_t lower = (std::uint64_t{1} << (i % 64)) - 1;
                const auto id = below[i / 64] + static_cast<std::uint32_t>(std::popcount(marks[i / 64] & lower));
                p.to[local] = id;
                pool_.firsts_[id] = i;
            }
        }
        joined_ = true;
    }

    void renumber(std::size_t c) noexcept {
        if (!joined_) return;
        const std::size_t from = c * chunk_, to = std::min(total_, from + chunk_);
        const std::size_t count = parts_.size();
        for (std::size_t i = from; i < to; ++i) {
            ids_[i] = parts_[part_of_range(i, count)].to[ids_[i]];
            pool_.set_id(i, ids_[i]);
        }
        // Each range's texts against those of the range where its record first appears, which most often are
        // its own, all asked for ahead.
        constexpr std::size_t ahead = 8;
        bool same = true;
        for (std::size_t i = from; i < to; ++i) {
            if (i + 3 * ahead < to) detail::prefetch(pool_.firsts_ + ids_[i + 3 * ahead]);
            if (i + 2 * ahead < to) {
                detail::prefetch(&info(pool_.firsts_[ids_[i + 2 * ahead]]));
                detail::prefetch(info(i + 2 * ahead).second.data());
            }
            if (i + ahead < to) detail::prefetch(info(pool_.firsts_[ids_[i + ahead]]).second.data());
            const std::uint32_t first = pool_.firsts_[ids_[i]];
            if (first == i) continue;
            const AsnInfo &a = info(i), &b = info(first);
            same &= a.first == b.first && a.second == b.second;
        }
        if (!same) shared_key_.store(true, std::memory_order_relaxed);
    }

    /// The pool, or an empty one that serves nothing when its numbers would not fit in 32 bits.
    info_pool take() {
        if (!joined_) return info_pool();
        if (shared_key_.load()) return info_pool(ipv4_, ipv6_);  // only the texts tell those pairs apart
        pool_.usable_ = true;
        return std::move(pool_);
    }

private:
    static constexpr std::uint32_t free_slot = 0xffffffffu;

    struct slot {
        std::uint64_t key = 0;
        std::uint32_t id = free_slot;
    };

    // Mapped, as all the build's scratch, so that none of it stays resident in the heap once the load ends.
    struct part {
        detail::scratch_vector<std::uint32_t> first;  // the range where each record first appears
        detail::scratch_vector<std::uint32_t> to;     // each record's number in the pool
        bool fits = false;
    };

    // Doubles the slots, keeping every key; the new mask.
    static std::size_t grow(detail::scratch_vector<slot> &slots) {
        detail::scratch_vector<slot> wider(2 * slots.size());
        const std::size_t mask = wider.size() - 1;
        for (const slot &s : slots) {
            if (s.id == free_slot) continue;
            std::size_t j = static_cast<std::size_t>(s.key) & mask;
            while (wider[j].id != free_slot) j = (j + 1) & mask;
            wider[j] = s;
        }
        slots.swap(wider);
        return mask;
    }

    const AsnInfo &info(std::size_t i) const noexcept { return pool_.entry(i); }
    std::uint64_t key(std::size_t i) const noexcept {
        return i < ipv4_.size() ? ipv4_keys_[i] : ipv6_keys_[i - ipv4_.size()];
    }
    // Range i's part, of `count`: as the loader gave it, else of its key.
    std::size_t part_of_range(std::size_t i, std::size_t count) const noexcept {
        if (ipv4_parts_ == nullptr) return part_of(key(i), count);
        return i < ipv4_.size() ? ipv4_parts_[i] : ipv6_parts_[i - ipv4_.size()];
    }

    info_pool pool_;
    const std::vector<AsnInfo> &ipv4_, &ipv6_;
    std::size_t total_, chunk_;
    const std::uint64_t *ipv4_keys_ = nullptr, *ipv6_keys_ = nullptr;
    const std::uint8_t *ipv4_parts_ = nullptr, *ipv6_parts_ = nullptr;  // each range's part, when the loader gave it
    detail::scratch_vector<std::uint64_t> own_keys_;  // where the build computes the keys itself
    detail::scratch_vector<std::uint32_t> ids_;  // each range's record: first its number in its part
    std::vector<part> parts_;
    bool joined_ = false;
    std::atomic<bool> shared_key_{false};
};

namespace detail {

/// Shadow of ipv4_starts, swapped in with it.
inline v4_index ipv4_index;
/// Shadow of ipv6_starts, swapped in with it.
inline v6_index ipv6_index;
/// Shadow of ipv4_info and ipv6_info, swapped in with them.
inline info_pool pool;

/// Rebuilds every shadow from the tables as they stand. Stays here for code that changes the tables by hand,
/// as the tests and fuzz targets do; until it runs, find reads those tables themselves.
inline void reindex() {
    v4_index v4(ipv4_starts);
    v6_index v6(ipv6_starts);
    info_pool fresh_pool(ipv4_info, ipv6_info);
    ipv4_index = std::move(v4);
    ipv6_index = std::move(v6);
    pool = std::move(fresh_pool);
}

// The range of u, the number of the m starts not above the address: the last range for the final end, and
// a miss for an index past the info table.
inline lookup_status resolve(std::size_t u, std::size_t m, std::size_t info_size, std::size_t &range) noexcept {
    range = (u == m) ? m - 2 : u - 1;
    return range < info_size ? lookup_status::found : lookup_status::out_of_range;
}

// The search over the Address table itself, for tables that the shadow does not stand for.
inline lookup_status locate_in_table(const Address &a, const std::vector<Address> &starts, std::size_t info_size,
                                     std::size_t &range) noexcept {
    const std::size_t m = starts.size();
    if (m < 2 || a < starts.front() || starts.back() < a) return lookup_status::not_found;
    const auto u = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), a) - starts.begin());
    return resolve(u, m, info_size, range);
}

// The range of ipv4_info that holds x; the caller's entries of the ranges it may be are asked for ahead when given,
// else the ranges' pair numbers in the pool.
inline lookup_status locate_v4(std::uint32_t x, std::size_t &range, const range_entries &along = {}) noexcept {
    const v4_index &index = ipv4_index;
    if (!index.serves(ipv4_starts)) {
        return locate_in_table(Address(boost::asio::ip::address_v4(x)), ipv4_starts, ipv4_info.size(), range);
    }
    const std::size_t m = index.size();
    if (m < 2 || x < index.first() || index.last() < x) return lookup_status::not_found;
    if (along.ipv4 != nullptr) {
        return resolve(index.upper_bound(x, along.ipv4, ipv4_info.size(), along.width), m, ipv4_info.size(), range);
    }
    // The range's pair number in the pool is read next: it is asked for with the keys.
    const info_pool &texts = pool;
    if (!texts.serves(ipv4_info, ipv6_info)) return resolve(index.upper_bound(x), m, ipv4_info.size(), range);
    const info_pool::id_table ids = texts.ipv4_ids();
    return resolve(index.upper_bound(x, ids.data(), ids.size(), ids.width()), m, ipv4_info.size(), range);
}

// The range of ipv6_info that holds the address of key x and that scope id. With no scope id in the table, an
// address with one sorts right after the same bytes without one: that changes nothing but the test against the
// final end. The caller's entries of the ranges it may be are asked for ahead when given.
inline lookup_status locate_v6(const v6_key &x, boost::asio::ip::scope_id_type scope, std::size_t &range,
                               const range_entries &along = {}) noexcept {
    const v6_index &index = ipv6_index;
    if (!index.serves(ipv6_starts)) {
        return locate_in_table(Address(make_v6_address(x, scope)), ipv6_starts, ipv6_info.size(), range);
    }
    const std::size_t m = index.size();
    if (m < 2 || x < index.first() || index.last() < x || (x == index.last() && scope != 0)) {
        return lookup_status::not_found;
    }
    if (along.ipv6 != nullptr) {
        return resolve(index.upper_bound(x, along.ipv6, ipv6_info.size(), along.width), m, ipv6_info.size(), range);
    }
    return resolve(index.upper_bound(x), m, ipv6_info.size(), range);
}

// What make_address sets for every text that is no address: on this platform the IPv4 parse, tried last,
// fails with EINVAL whatever the text.
inline boost::system::error_code parse_failure() noexcept {
    return boost::asio::error::make_error_code(boost::asio::error::invalid_argument);
}

// The range that holds the address text ip[0..size), which has a NUL after it, and whether it is one of the IPv6
// table. A text that may hold a NUL ends at the first: with a byte string's size, none has to be counted when the
// whole of it reads as an address, since neither reading takes a NUL. along as for locate_v4.
template <bool may_hold_nul>
inline lookup_status locate(const char *ip, std::size_t size, bool &v6, std::size_t &range,
                            boost::system::error_code &error, const range_entries &along = {}) noexcept {
    std::uint32_t v4;
    v6 = false;
    if (parse_v4(ip, ip + size, v4)) return locate_v4(v4, range, along);
    // No IPv6 text lacks a ':'.
    const bool colon = std::memchr(ip, ':', size) != nullptr;
    v6_key key;
    if (colon && parse_v6(ip, ip + size, key)) {
        v6 = true;
        return locate_v6(key, 0, range, along);
    }
    if constexpr (may_hold_nul) {
        const std::size_t text = std::strlen(ip);
        if (text != size) return locate<false>(ip, text, v6, range, error, along);
    }
#if defined(__GLIBC__)
    // parse_v4 refuses exactly what glibc's inet_pton refuses: a text without a ':' that it refused is no
    // address, and make_address would only say so more slowly. parse_v6 refuses exactly what inet_pton6 refuses
    // but for scope ids ('%'), which make_address reads itself, and the IPv4 parse that make_address tries next
    // refuses every text with a ':'.
    if (!colon || std::memchr(ip, '%', size) == nullptr) {
        error = parse_failure();
        return lookup_status::bad_address;
    }
#endif
    const Address a = boost::asio::ip::make_address(ip, error);
    if (error) return lookup_status::bad_address;
    v6 = a.is_v6();
    return v6 ? locate_v6(make_v6_key(a.to_v6()), a.to_v6().scope_id(), range, along)
              : locate_v4(a.to_v4().to_uint(), range, along);
}

// locate for the zero-terminated address text ip.
inline lookup_status locate(const char *ip, bool &v6, std::size_t &range, boost::system::error_code &error) noexcept {
    return locate<false>(ip, std::strlen(ip), v6, range, error);
}

}  // namespace detail

/// A dataset file that exists but cannot be read now: a resource limit (EMFILE, ENFILE, ENOMEM), an interrupted
/// call, an I/O error. what() is "<name>: <strerror>". Loading it again may succeed.
class file_error : public std::runtime_error {
public:
    file_error(int error, const std::string &name)
        : std::runtime_error(detail::show_path(name) + ": " + std::strerror(error)), error_(error), name_(name) {}
    /// The errno of the call that failed.
    int error() const noexcept { return error_; }
    /// The name of the file, as the load was given it.
    const std::string &name() const noexcept { return name_; }

private:
    int error_;
    std::string name_;
};

/// A dataset file that changed while it was loaded (it was rewritten in place); loading it again may succeed.
class file_changed : public std::runtime_error {
public:
    explicit file_changed(const std::string &name)
        : std::runtime_error(detail::show_path(name) + ": the file changed while it was loaded") {}
};

namespace detail {
template <class Key>
struct family;
}  // namespace detail

/// Each range's own last address (the second field of its line), position for position with an info table.
/// An IPv4 table keeps 32-bit values and an IPv6 table the 16 bytes as a v6_key, or only their leading halves
/// when every trailing half is all ones, as at the end of every prefix of up to 64 bits; a second field that is
/// no address, or an address no such key holds (of the other family, or with a scope id), is kept aside.
template <class Key>
class last_addresses {
    static constexpr bool v6 = std::is_same_v<Key, detail::v6_key>;

public:
    /// The number of ranges, that of the info table it was loaded with.
    std::size_t size() const noexcept { return narrow_ ? highs_.size() : keys_.size(); }
    /// Range i's last address as a key; it is the address itself when exact(i), else a key of no meaning.
    Key key(std::size_t i) const noexcept {
        if constexpr (v6) {
            if (narrow_) return {highs_[i], ~std::uint64_t{0}};
        }
        return keys_[i];
    }
    /// True when key(i) holds range i's last address exactly, as for every line of a well-formed file.
    bool exact(std::size_t i) const noexcept { return aside_.empty() || find_aside(i) == nullptr; }
    /// Range i's last address as its line gives it; nothing when its second field is no address.
    std::optional<Address> address(std::size_t i) const {
        if (const auto *entry = find_aside(i)) return entry->second;
        return to_address(key(i));
    }
    /// True when only the leading halves are kept.
    bool narrow() const noexcept { return narrow_; }

private:
    template <class>
    friend struct detail::family;

    using aside_entry = std::pair<std::size_t, std::optional<Address>>;

    // Once every key is in: the leading halves alone, when no exact key needs more.
    void compact() {
        if constexpr (v6) {
            auto next = aside_.begin();
            for (std::size_t i = 0; i < keys_.size(); ++i) {
                if (next != aside_.end() && next->first == i) {
                    ++next;
                } else if (keys_[i].low != ~std::uint64_t{0}) {
                    return;
                }
            }
            highs_.resize(keys_.size());
            for (std::size_t i = 0; i < keys_.size(); ++i) highs_[i] = keys_[i].high;
            detail::scratch_vector<Key>().swap(keys_);  // unmapped, not left in the heap
            narrow_ = true;
        }
    }

    const aside_entry *find_aside(std::size_t i) const noexcept {
        const auto it = std::lower_bound(aside_.begin(), aside_.end(), i,
                                         [](const aside_entry &e, std::size_t index) { return e.first < index; });
        return it != aside_.end() && it->first == i ? &*it : nullptr;
    }
    static Address to_address(std::uint32_t key) { return Address(boost::asio::ip::address_v4(key)); }
    static Address to_address(const detail::v6_key &key) {
        boost::asio::ip::address_v6::bytes_type bytes;
        for (int i = 0; i < 8; ++i) {
            bytes[i] = static_cast<unsigned char>(key.high >> (56 - 8 * i));
            bytes[8 + i] = static_cast<unsigned char>(key.low >> (56 - 8 * i));
        }
        return Address(boost::asio::ip::address_v6(bytes));
    }

    detail::scratch_vector<Key> keys_;
    detail::scratch_vector<std::uint64_t> highs_;  // of IPv6 keys, in place of them when narrow_
    bool narrow_ = false;
    std::vector<aside_entry> aside_;  // by index
};

/// The last address of every IPv4 range, swapped in with ipv4_info.
inline last_addresses<std::uint32_t> ipv4_lasts;
/// The last address of every IPv6 range, swapped in with ipv6_info.
inline last_addresses<detail::v6_key> ipv6_lasts;

/// What a load did with one dataset file.
struct file_record {
    std::string name;        ///< its path, or the name the load was given for it
    int error = 0;           ///< the errno of an open that failed for good (missing, unreadable, a directory), else 0
    std::uint64_t size = 0;  ///< the bytes it held
};

/// The load whose tables are installed: its two files, when it finished and how long it took.
struct load_record {
    bool done = false;  ///< false until a load has installed its tables
    file_record ipv4, ipv6;
    std::chrono::system_clock::time_point finished{};
    std::chrono::nanoseconds took{};
};

/// The record of the load whose tables are installed, swapped in with them.
inline load_record last_load;

/// A complete set of tables from one load: the four specified tables and everything kept beside them. A load
/// builds one privately and install() puts it in place of the process-wide one in one step.
struct table_set {
    std::vector<Address> ipv4_starts;
    std::vector<AsnInfo> ipv4_info;
    std::vector<Address> ipv6_starts;
    std::vector<AsnInfo> ipv6_info;
    last_addresses<std::uint32_t> ipv4_lasts;
    last_addresses<detail::v6_key> ipv6_lasts;
    detail::v4_index ipv4_index;
    detail::v6_index ipv6_index;
    info_pool pool;
    load_record record;
};

/// A dataset file to load: the path it is opened by, and the name that messages and the load record give it.
struct dataset_file {
    std::string path;
    std::string name;
};

/// How a load spreads its work: at most `threads` threads (0: one per CPU this process may use, at most
/// max_threads), each taking `chunk_bytes` of a file at a time. The tables come out the same whatever they are.
struct load_options {
    static constexpr std::size_t max_threads = 12;
    std::size_t threads = 0;
    std::uint64_t chunk_bytes = std::uint64_t{1} << 20;
};

namespace detail {

// A lock that lets its waiters in in the order they came, and knows which thread holds it.
class ticket_lock {
public:
    void lock() {
        std::unique_lock<std::mutex> guard(mutex_);
        const std::uint64_t ticket = next_++;
        turn_.wait(guard, [&] { return serving_ == ticket; });
        owner_.store(std::this_thread::get_id());
    }
    void unlock() {
        owner_.store(std::thread::id());
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ++serving_;
        }
        turn_.notify_all();
    }
    /// True on the thread that holds it, which would wait for itself.
    bool held_here() const noexcept { return owner_.load() == std::this_thread::get_id(); }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
    std::atomic<std::thread::id> owner_{};
};

}  // namespace detail

/// Held by a load from before it reads the files until it has installed its tables and written its report: two
/// loads never overlap, and they install in the order they began.
inline detail::ticket_lock load_lock;
/// Held exclusively while a load installs its tables. Code that uses the tables without the interpreter lock
/// (a batch search) holds it shared for as long as it uses anything of them.
inline std::shared_mutex tables_lock;

namespace detail {

struct warm_up {};

[[gnu::noinline]] inline void throw_warm_up() { throw warm_up{}; }

// The first exception a thread throws makes the C++ runtime allocate that thread's exception state; should
// memory be exhausted by then, the process aborts instead of throwing std::bad_alloc. So every thread that loads
// throws one first, while memory is still there.
inline void prepare_thread() noexcept {
    try {
        throw_warm_up();
    } catch (const warm_up &) {
    }
}

// The CPUs this process may run on.
inline std::size_t available_cpus() noexcept {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

// Threads that work through numbered jobs together, this one included, for the length of one load. A helper
// takes part from the first run after it is ready; one that cannot be started leaves its share to the others.
class crew {
public:
    explicit crew(std::size_t threads) {
        try {
            helpers_.reserve(threads > 0 ? threads - 1 : 0);
        } catch (...) {
            return;
        }
        for (std::size_t worker = 1; worker < threads; ++worker) {
            // A helper warms up (prepare_thread) in room kept for it: what its stack took cannot leave it without.
            void *room = ::mmap(nullptr, warm_up_room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (room == MAP_FAILED) break;
            try {
                helpers_.emplace_back([this, worker, room] { serve(worker, room); });
            } catch (...) {
                ::munmap(room, warm_up_room);
                break;
            }
        }
        // The helpers warm up side by side.
        std::unique_lock<std::mutex> guard(mutex_);
        wake_.wait(guard, [&] { return ready_ == helpers_.size(); });
    }
    crew(const crew &) = delete;
    crew &operator=(const crew &) = delete;
    ~crew() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread &t : helpers_) t.join();
#if defined(__GLIBC__)
        // Each helper had a malloc arena of its own, which keeps the blocks the load freed in it, resident, until
        // some thread reuses the arena: handed back, they cost no memory between loads.
        if (!helpers_.empty()) malloc_trim(0);
#endif
    }

    std::size_t size() const noexcept { return helpers_.size() + 1; }

    // Runs job(i, worker) for every i below count, worker numbering the thread (0: this one); returns each job's
    // failure, if any.
    template <class Job>
    std::vector<std::exception_ptr> run(std::size_t count, Job &job) {
        std::vector<std::exception_ptr> failures(count);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            task_ = {count, &failures, &job,
                     [](void *j, std::size_t i, std::size_t w) { (*static_cast<Job *>(j))(i, w); }};
            next_.store(0, std::memory_order_relaxed);
            open_ = true;
            ++round_;
        }
        wake_.notify_all();
        work(0);
        // Every job is taken; wait for the helpers still at one, and let no late one start on this round.
        std::unique_lock<std::mutex> guard(mutex_);
        open_ = false;
        done_.wait(guard, [&] { return busy_ == 0; });
        return failures;
    }

private:
    struct task {
        std::size_t count = 0;
        std::vector<std::exception_ptr> *failures = nullptr;
        void *job = nullptr;
        void (*call)(void *, std::size_t, std::size_t) = nullptr;
    };

    void serve(std::size_t worker, void *room) {
        ::munmap(room, warm_up_room);
        prepare_thread();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ++ready_;
        }
        wake_.notify_all();
        std::uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> guard(mutex_);
                wake_.wait(guard, [&] { return stopping_ || (open_ && round_ != seen); });
                if (stopping_) return;
                seen = round_;
                ++busy_;
            }
            work(worker);
            std::lock_guard<std::mutex> guard(mutex_);
            if (--busy_ == 0) done_.notify_one();
        }
    }

    void work(std::size_t worker) noexcept {
        for (std::size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < task_.count;) {
            try {
                task_.call(task_.job, i, worker);
            } catch (...) {
                (*task_.failures)[i] = std::current_exception();
            }
        }
    }

    static constexpr std::size_t warm_up_room = std::size_t{1} << 20;

    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::size_t ready_ = 0;
    std::size_t busy_ = 0;
    std::uint64_t round_ = 0;
    bool open_ = false;
    bool stopping_ = false;
    task task_;
    std::atomic<std::size_t> next_{0};
};

// The errors of an open that no retry mends: the file is missing, unreadable or a directory.
inline bool permanent(int error) noexcept {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENAMETOOLONG:
    case EISDIR:
        return true;
    default:
        return false;
    }
}

[[noreturn]] inline void fail_not_regular(mode_t mode, const std::string &name) {
    const char *kind = S_ISFIFO(mode)  ? " (a FIFO or pipe)"
                       : S_ISCHR(mode) ? " (a character device)"
                       : S_ISBLK(mode) ? " (a block device)"
                       : S_ISSOCK(mode) ? " (a socket)"
                                        : "";
    throw load_error(show_path(name) + ": not a regular file" + kind);
}

// One dataset file, open for reads at any offset. A file that cannot be opened for good reads as empty and keeps
// its errno; anything but a regular file or a directory is refused before it is opened, so that nothing blocks or
// reads without end. A regular file that says it is empty but is not (as files under /proc do) is read whole.
class source {
public:
    source(const std::string &path, const std::string &name) : name_(name) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            fail_open(errno);
            return;
        }
        if (!usable(st)) return;
        // Non-blocking, in case a FIFO took the file's place after the stat.
        fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (fd_ < 0) {
            fail_open(errno);
            return;
        }
        if (::fstat(fd_, &st) != 0) throw file_error(errno, name_);
        if (!usable(st)) return;
        size_ = static_cast<std::uint64_t>(st.st_size);
        opened_ = st;
        if (size_ == 0) read_stream();
    }

    int error() const noexcept { return error_; }
    std::uint64_t size() const noexcept { return size_; }
    const std::string &name() const noexcept { return name_; }

    // Exactly n bytes from offset, within size().
    void read(std::uint64_t offset, char *out, std::size_t n) const {
        if (stream_) {
            std::memcpy(out, memory_.data() + offset, n);
            return;
        }
        while (n > 0) {
            const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
            if (got < 0) throw file_error(errno, name_);
            if (got == 0) throw file_changed(name_);  // shorter than it was
            out += got;
            offset += static_cast<std::uint64_t>(got);
            n -= static_cast<std::size_t>(got);
        }
    }

    // Throws file_changed when the file is no longer the size and age it had when it was opened.
    void check_unchanged() const {
        if (fd_ < 0 || stream_) return;
        struct stat st;
        if (::fstat(fd_, &st) != 0) throw file_error(errno, name_);
        if (st.st_size != opened_.st_size || st.st_mtim.tv_sec != opened_.st_mtim.tv_sec ||
            st.st_mtim.tv_nsec != opened_.st_mtim.tv_nsec) {
            throw file_changed(name_);
        }
    }

private:
    void fail_open(int error) {
        if (!permanent(error)) throw file_error(error, name_);
        error_ = error;
    }

    // True for a regular file; a directory counts as a file that cannot be opened.
    bool usable(const struct stat &st) {
        if (S_ISREG(st.st_mode)) return true;
        fd_.reset(-1);
        if (!S_ISDIR(st.st_mode)) fail_not_regular(st.st_mode, name_);
        error_ = EISDIR;
        return false;
    }

    void read_stream() {
        char block[4096];
        for (;;) {
            const ssize_t got = ::read(fd_, block, sizeof block);
            if (got < 0) throw file_error(errno, name_);
            if (got == 0) break;
            memory_.append(block, static_cast<std::size_t>(got));
        }
        stream_ = !memory_.empty();
        size_ = memory_.size();
    }

    // The file descriptor, closed on every way out of the load, a failed constructor's included.
    class descriptor {
    public:
        descriptor() = default;
        descriptor(const descriptor &) = delete;
        descriptor &operator=(const descriptor &) = delete;
        ~descriptor() { reset(-1); }
        void reset(int fd) noexcept {
            if (fd_ >= 0) ::close(fd_);  // a failed close is ignored
            fd_ = fd;
        }
        operator int() const noexcept { return fd_; }

    private:
        int fd_ = -1;
    };

    const std::string &name_;
    descriptor fd_;
    int error_ = 0;
    std::uint64_t size_ = 0;
    struct stat opened_ {};
    bool stream_ = false;
    std::string memory_;
};

// split reads whole blocks, so a buffer keeps a block's room behind its data.
inline constexpr std::size_t slack = separator_block;

// A loading thread's buffer for the blocks it reads: mapped, so that none of it stays resident once the load ends,
// as a freed block of the thread's heap would.
using read_buffer = scratch_vector<char>;

// What the first pass found in one chunk [begin, end) of a file: the lines that start in it (at 0, and behind
// every LF but one at the file's last byte) and its LF bytes.
struct chunk_count {
    std::size_t lines = 0;
    std::size_t lf = 0;
};

inline chunk_count count_chunk(const source &file, std::uint64_t begin, std::uint64_t end, read_buffer &buffer) {
    // Reads [begin - 1, end): an LF just before the chunk starts a line in it, one at its last byte does not.
    std::size_t lf = 0;
    bool lf_before = false, lf_last = false;
    for (std::uint64_t at = begin > 0 ? begin - 1 : 0; at < end;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, buffer.size() - slack));
        file.read(at, buffer.data(), n);
        if (at + 1 == begin) lf_before = buffer[0] == '\n';
        lf += count_lf(buffer.data(), n);
        at += n;
        if (at == end) lf_last = buffer[n - 1] == '\n';
    }
    return {(begin == 0 ? 1 : 0) + lf - (lf_last ? 1 : 0), lf - (lf_before ? 1 : 0)};
}

// The lines that start in [begin, end) of a file, read in blocks into the caller's buffer, which grows for a line
// longer than it. Each line is split as it is reached; last says that no byte of the file follows it.
class chunk_lines {
public:
    chunk_lines(const source &file, std::uint64_t begin, std::uint64_t end, read_buffer &buffer)
        : file_(file), end_(end), buffer_(buffer), at_(begin) {
        if (begin == 0) return;
        // The first line starts behind the first LF from begin - 1 on.
        at_ = begin - 1;
        for (;;) {
            if (at_ + filled_ >= end_) {  // none starts before end
                head_ = filled_;
                return;
            }
            fill();
            const void *lf = std::memchr(buffer_.data() + head_, '\n', filled_ - head_);
            if (lf != nullptr) {
                head_ = static_cast<std::size_t>(static_cast<const char *>(lf) - buffer_.data()) + 1;
                return;
            }
            head_ = filled_;
        }
    }

    bool next(split_line &line, bool &last) {
        for (;;) {
            if (at_ + head_ >= end_) return false;
            const char *base = buffer_.data();
            line = split(base + head_, base + filled_);
            const auto stop = static_cast<std::size_t>(line.stop - base);
            if (stop < filled_) {  // its LF is in the buffer
                last = at_ + stop + 1 >= file_.size();
                head_ = stop + 1;
                return true;
            }
            if (at_ + filled_ == file_.size()) {  // the file's last line, without an LF
                last = true;
                head_ = filled_;
                return true;
            }
            fill();
        }
    }

private:
    // Moves the current line to the front, doubles a full buffer, and reads what follows.
    void fill() {
        std::memmove(buffer_.data(), buffer_.data() + head_, filled_ - head_);
        at_ += head_;
        filled_ -= head_;
        head_ = 0;
        if (filled_ == buffer_.size() - slack) buffer_.resize(2 * buffer_.size());
        const auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(buffer_.size() - slack - filled_, file_.size() - (at_ + filled_)));
        file_.read(at_ + filled_, buffer_.data() + filled_, n);
        filled_ += n;
    }

    const source &file_;
    std::uint64_t end_;
    read_buffer &buffer_;
    std::uint64_t at_;         // the file offset of buffer_[0]
    std::size_t head_ = 0;     // where the next line starts in the buffer
    std::size_t filled_ = 0;   // the bytes read into it
};

// Tables of fewer lines are not worth prefaulting.
inline constexpr std::size_t prefault_lines = 4096;

// glibc grows the heap of a thread's own arena by the page, with an mprotect call each time, which takes the
// process's memory map for writing, against every other thread's page faults and prefaults. Blocks of about bytes
// in all, taken and given back at once, leave the heap's protection grown by that much in a few calls: what the
// parse allocates next grows the heap without any. Elsewhere only a few blocks come and go.
inline void grow_heap_ahead(std::size_t bytes) noexcept {
    constexpr std::size_t block = std::size_t{96} << 10;  // below the smallest size that malloc maps on its own
    constexpr std::size_t most = 64;
    void *blocks[most];
    std::size_t n = 0;
    for (; n < most && n * block < bytes; ++n) {
        blocks[n] = std::malloc(block);
        if (blocks[n] == nullptr) break;
#if defined(__GNUC__)
        asm volatile("" : : "r"(blocks[n]) : "memory");  // kept: a block nothing reads may be left out otherwise
#endif
    }
    while (n > 0) std::free(blocks[--n]);
}

// The capacity of a table reserved to `capacity` after push_back has grown it to `size` entries.
inline std::size_t grown(std::size_t capacity, std::size_t size) noexcept {
    while (capacity < size) capacity = capacity == 0 ? 1 : 2 * capacity;
    return capacity;
}

// One file's part of a load, seen by the steps that every file goes through in the same crew.
struct family_base {
    enum step { count, prefault, size, parse };

    virtual ~family_base() = default;
    virtual std::size_t pieces(step s) const noexcept = 0;
    virtual void run(step s, std::size_t piece, read_buffer &buffer) = 0;
    // Between the count and the other steps, on one thread: the chunks' places and the tables' storage.
    virtual void plan() = 0;

    std::exception_ptr failure;  // the first failure a plain loader would meet in this file
    step failed_step = count;
    std::size_t failed_piece = 0;
    std::atomic<int> sized{0};      // the size pieces done, failed ones included
    std::atomic<bool> unsized{false};
};

// One file's load into fresh tables: opened, cut into chunks, counted, then parsed chunk by chunk, each chunk
// into its own positions. lasts may be null: then only the last line's second field is parsed. When keyed, each
// line's pair also gets its info_pool::key in keys, for the pool's build.
template <class Key>
struct family final : family_base {
    family(const dataset_file &file, std::vector<Address> &starts, std::vector<AsnInfo> &info,
           last_addresses<Key> *lasts, bool keyed)
        : file(file), starts(starts), info(info), lasts(lasts), keyed(keyed) {}

    void open(std::uint64_t chunk_bytes) {
        src.emplace(file.path, file.name);
        const std::uint64_t size = src->size();
        const std::uint64_t step = std::max<std::uint64_t>(chunk_bytes, 1);
        for (std::uint64_t at = 0; at < size; at += std::min(step, size - at)) bounds.push_back(at);
        if (size > 0) bounds.push_back(size);
        const std::size_t n = chunks();
        counts.resize(n);
        first.resize(n);
        kept.resize(n);
        aside.resize(n);
    }

    std::size_t chunks() const noexcept { return bounds.empty() ? 0 : bounds.size() - 1; }

    std::size_t pieces(step s) const noexcept override {
        switch (s) {
        case prefault:
            return storage.size();
        case size:
            return 2;
        default:
            return chunks();
        }
    }

    void run(step s, std::size_t piece, read_buffer &buffer) override {
        switch (s) {
        case count:
            counts[piece] = count_chunk(*src, bounds[piece], bounds[piece + 1], buffer);
            break;
        case prefault:
            detail::prefault(storage[piece].first, storage[piece].second);
            break;
        case size:
            size_tables(piece);
            break;
        case parse:
            for (int done; (done = sized.load()) < 2;) sized.wait(done);
            if (!unsized.load()) parse_chunk(piece, buffer);
            break;
        }
    }

    // Fresh tables get the capacities the plain loader gives them: reserved to the LF count (the start table to
    // one more, for the final end), then grown one entry at a time beyond it.
    void plan() override {
        for (std::size_t c = 0; c < chunks(); ++c) {
            first[c] = lines;
            lines += counts[c].lines;
            lf += counts[c].lf;
        }
        info.reserve(grown(lf, lines));
        starts.reserve(grown(lf + 1, lines > 0 ? lines + 1 : 0));
        if (lasts != nullptr) lasts->keys_.reserve(lines);
        if (keyed) keys.reserve(lines);
        advise_huge(info);
        advise_huge(starts);
        if (lines < prefault_lines) return;  // not worth the jobs
        add_storage(info);
        add_storage(starts);
        if (lasts != nullptr) add_storage(lasts->keys_);
        if (keyed) add_storage(keys);
    }

    template <class T, class A>
    // Pieces that end on huge-page boundaries, so that no two jobs fault the same huge page.
    void add_storage(std::vector<T, A> &table) {
        constexpr std::uintptr_t piece = std::uintptr_t{2} << 20;
        const auto from = reinterpret_cast<std::uintptr_t>(table.data());
        const std::uintptr_t to = from + table.capacity() * sizeof(T);
        for (std::uintptr_t at = from; at < to;) {
            const std::uintptr_t next = std::min(to, (at + piece) & ~(piece - 1));
            storage.emplace_back(reinterpret_cast<char *>(at), static_cast<std::size_t>(next - at));
            at = next;
        }
    }

    // Each part counts as done however it ends, so that no chunk waits for it in vain.
    void size_tables(std::size_t part) {
        struct done {
            family &f;
            ~done() {
                f.sized.fetch_add(1);
                f.sized.notify_all();
            }
        } signal{*this};
        try {
            if (part == 0) {
                info.resize(lines);
            } else {
                starts.resize(lines);
                if (lasts != nullptr) lasts->keys_.resize(lines);
                if (keyed) keys.resize(lines);
                if (keyed && parts > 0) key_parts.resize(lines);
            }
        } catch (...) {
            unsized.store(true);
            throw;
        }
    }

    void parse_chunk(std::size_t c, read_buffer &buffer) {
        if (counts[c].lines == 0) return;
        grow_heap_ahead((bounds[c + 1] - bounds[c]) / 2);  // about what the chunk's longer texts take
        chunk_lines reader(*src, bounds[c], bounds[c + 1], buffer);
        const std::size_t from = first[c], to = from + counts[c].lines;
        std::size_t k = from;
        // The lines taken, counted here and stored once the chunk ends, however it ends: the counts of the chunks
        // that other threads parse share cache lines with this one's.
        struct count_kept {
            std::size_t &to, n = 0;
            ~count_kept() { to = n; }
        } taken{kept[c]};
        split_line line;
        bool last = false;
        while (reader.next(line, last)) {
            if (k == to) throw file_changed(file.name);
            const std::size_t number = k + 1;
            const Address start = parse_address(line.field[0], 1, file.name, number);
            if (line.fields < min_fields) fail_short(line.fields, file.name, number);
            starts[k] = start;
            take(info[k].first, line.field[2]);
            take(info[k].second, line.field[4]);
            if (keyed) {
                const std::uint64_t key = info_pool::key(line.field[2], line.field[4]);
                keys[k] = key;
                if (parts > 0) key_parts[k] = info_pool::piecewise::part_of(key, parts);
            }
            taken.n = k + 1 - from;
            if (last) {
                end = parse_address(line.field[1], 2, file.name, number);
                if (lasts != nullptr) keep_last(c, k, *end);
            } else if (lasts != nullptr) {
                Address a;
                if (try_parse_address(line.field[1], a)) {
                    keep_last(c, k, a);
                } else {
                    aside[c].emplace_back(k, std::nullopt);
                }
            }
            ++k;
        }
        if (k != to) throw file_changed(file.name);
    }

    // A text into an empty string: in its own buffer when short, else in a block of exactly its size.
    static void take(std::string &to, std::string_view text) {
        if (text.size() <= to.capacity()) {
            to.assign(text);
        } else {
            to = std::string(text);
        }
    }

    void keep_last(std::size_t c, std::size_t k, const Address &a) {
        if (!key_of(a, lasts->keys_[k])) aside[c].emplace_back(k, a);
    }

    // After every chunk parsed: the final end, and the last addresses kept aside, in order.
    void finish() {
        src->check_unchanged();
        if (end) starts.push_back(*end);
        if (lasts == nullptr) return;
        std::size_t n = 0;
        for (const auto &entries : aside) n += entries.size();
        lasts->aside_.reserve(n);
        for (const auto &entries : aside) lasts->aside_.insert(lasts->aside_.end(), entries.begin(), entries.end());
    }

    // After finish(), while the other shadows are built: the last addresses in their final form.
    void compact_lasts() {
        if (lasts != nullptr) lasts->compact();
    }

    // How many lines came before the failure, for a loader that keeps them.
    std::size_t kept_lines() const noexcept {
        return failed_step == parse ? first[failed_piece] + kept[failed_piece] : 0;
    }

    const dataset_file &file;
    std::vector<Address> &starts;
    std::vector<AsnInfo> &info;
    last_addresses<Key> *lasts;
    bool keyed;
    detail::scratch_vector<std::uint64_t> keys;  // of each line's pair, when keyed
    // When keyed and parts is set (the parts of the pool's build), each key's part among them.
    std::size_t parts = 0;
    detail::scratch_vector<std::uint8_t> key_parts;
    std::optional<source> src;
    std::vector<std::uint64_t> bounds;  // chunk c is [bounds[c], bounds[c + 1])
    std::vector<chunk_count> counts;
    std::vector<std::size_t> first;     // the index of chunk c's first line
    std::vector<std::size_t> kept;      // the lines of chunk c taken before it failed
    std::vector<std::vector<typename last_addresses<Key>::aside_entry>> aside;
    std::vector<std::pair<char *, std::size_t>> storage;  // the tables' storage, in pieces to prefault
    std::size_t lines = 0;
    std::size_t lf = 0;
    std::optional<Address> end;
};

// Cuts a table to its first n entries, in storage of the given capacity.
template <class T>
void keep_first(std::vector<T> &table, std::size_t n, std::size_t capacity) {
    table.resize(std::min(table.size(), n));
    if (table.capacity() == capacity) return;
    std::vector<T> exact;
    exact.reserve(capacity);
    for (T &entry : table) exact.push_back(std::move(entry));
    table.swap(exact);
}

// The soft limit of a resource, or nothing when it has none.
inline std::optional<std::uint64_t> soft_limit(int resource) noexcept {
    rlimit limit;
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

// A field of /proc/self/status in bytes, such as "VmSize:" or "VmData:"; nothing where there is no such file.
inline std::optional<std::uint64_t> process_status(std::string_view field) noexcept {
    char text[4096];
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    const std::string_view status(text, static_cast<std::size_t>(n));
    const std::size_t at = status.find(field);
    if (at == std::string_view::npos) return std::nullopt;
    std::uint64_t kib = 0;
    for (std::size_t i = at + field.size(); i < status.size() && status[i] != '\n'; ++i) {
        if (status[i] >= '0' && status[i] <= '9') kib = kib * 10 + static_cast<std::uint64_t>(status[i] - '0');
    }
    return kib << 10;
}

// Each thread costs memory that a cap counts: its stack, and under a cap on the address space (ulimit -v) also the
// malloc arena of its own, which reserves 64 MiB (twice that while it is made). Under a cap, a load takes as many
// helper threads as fit beside what its tables need (some twice the files' size), down to none.
inline std::size_t helpers_that_fit(std::uint64_t bytes) noexcept {
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    const std::uint64_t stack = std::min<std::uint64_t>(soft_limit(RLIMIT_STACK).value_or(8 * mib), 8 * mib);
    const std::uint64_t need = 3 * bytes + 16 * mib;
    std::size_t fit = load_options::max_threads;
    const struct {
        int resource;
        std::string_view used;
        std::uint64_t per_thread;
    } caps[] = {{RLIMIT_AS, "VmSize:", stack + 128 * mib}, {RLIMIT_DATA, "VmData:", stack + mib}};
    for (const auto &cap : caps) {
        const std::optional<std::uint64_t> limit = soft_limit(cap.resource);
        if (!limit) continue;
        const std::optional<std::uint64_t> used = process_status(cap.used);
        const std::uint64_t free = used && *used + need < *limit ? *limit - *used - need : 0;
        fit = std::min<std::size_t>(fit, static_cast<std::size_t>(free / cap.per_thread));
    }
    return fit;
}

inline std::size_t load_threads(const load_options &options, std::uint64_t bytes) noexcept {
    const std::size_t wanted =
        options.threads > 0 ? options.threads
                            : std::min({available_cpus(), load_options::max_threads, helpers_that_fit(bytes) + 1});
    const std::uint64_t pieces = (bytes + options.chunk_bytes - 1) / std::max<std::uint64_t>(options.chunk_bytes, 1);
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(wanted, pieces)));
}

// Buffers of the crew's threads, one each, made when a thread first needs one.
class buffers {
public:
    explicit buffers(std::size_t threads) : buffers_(threads) {}
    read_buffer &of(std::size_t worker) {
        read_buffer &b = buffers_[worker];
        if (b.empty()) b.resize(read_block + slack);
        return b;
    }

private:
    std::vector<read_buffer> buffers_;
};

// Takes the opened files through the steps in three runs of the crew: the counts; the storage prefaulted; then
// each file's tables sized and its chunks parsed. In the last run the chunks of the IPv6 file come before those
// of the IPv4 file, so that they keep the crew busy while the larger IPv4 tables are sized; a chunk waits until
// its own file's tables are. A file that fails takes no further step; its failure is the first of its first
// failed step, as a plain loader meets them.
inline void load_families(crew &workers, buffers &memory, family_base *const *families, std::size_t n) {
    struct job_ref {
        family_base *family;
        family_base::step step;
        std::size_t piece;
    };
    const auto run = [&](std::vector<family_base::step> steps, bool reversed) {
        std::vector<job_ref> jobs;
        for (const family_base::step s : steps) {
            for (std::size_t k = 0; k < n; ++k) {
                family_base *f = families[reversed && s == family_base::parse ? n - 1 - k : k];
                if (f->failure) continue;
                for (std::size_t piece = 0; piece < f->pieces(s); ++piece) jobs.push_back({f, s, piece});
            }
        }
        auto job = [&](std::size_t i, std::size_t worker) {
            const job_ref &j = jobs[i];
            j.family->run(j.step, j.piece, memory.of(worker));
        };
        const std::vector<std::exception_ptr> failures = workers.run(jobs.size(), job);
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            family_base &f = *jobs[i].family;
            if (!failures[i]) continue;
            if (!f.failure || jobs[i].step < f.failed_step ||
                (jobs[i].step == f.failed_step && jobs[i].piece < f.failed_piece)) {
                f.failure = failures[i];
                f.failed_step = jobs[i].step;
                f.failed_piece = jobs[i].piece;
            }
        }
    };
    run({family_base::count}, false);
    for (std::size_t f = 0; f < n; ++f) {
        if (families[f]->failure) continue;
        try {
            families[f]->plan();
        } catch (...) {
            families[f]->failure = std::current_exception();
        }
    }
    run({family_base::prefault}, false);
    run({family_base::size, family_base::parse}, true);
}

}  // namespace detail

// load_file, init and lookup_ip are the engine's interface for C++ callers (the engine tests use it too); the
// Python binding loads through build_tables and install and searches with find, which they are built on.

/// Appends the ranges of one dataset file to info_table and start_table; a file that is missing, unreadable, a
/// directory or empty adds nothing. Throws load_error for a line that cannot be loaded (the entries of the lines
/// before it stay) and for a path that is not a regular file, file_error for a file that cannot be read now,
/// file_changed for one rewritten while it was read, and std::bad_alloc when memory runs out.
inline void load_file(const std::string &path, std::vector<AsnInfo> &info_table, std::vector<Address> &start_table,
                      const load_options &options) {
    detail::prepare_thread();
    const dataset_file file{path, path};
    std::vector<Address> starts;
    std::vector<AsnInfo> info;
    detail::family<std::uint32_t> family(file, starts, info, nullptr, false);
    family.open(options.chunk_bytes);
    detail::crew workers(detail::load_threads(options, family.src->size()));
    detail::buffers memory(workers.size());
    detail::family_base *families[] = {&family};
    detail::load_families(workers, memory, families, 1);
    if (!family.failure) {
        family.finish();
    } else {
        try {
            std::rethrow_exception(family.failure);
        } catch (const file_error &) {
            throw;  // nothing is taken from a file that could not be read
        } catch (const file_changed &) {
            throw;
        } catch (...) {
            // The lines before the failure, in tables of the capacity a plain loader stops at.
            const std::size_t kept = family.kept_lines();
            detail::keep_first(starts, kept, detail::grown(family.lf + 1, kept));
            detail::keep_first(info, kept, detail::grown(family.lf, kept));
        }
    }
    if (start_table.capacity() == 0 && info_table.capacity() == 0) {
        start_table.swap(starts);
        info_table.swap(info);
    } else {
        // Appended as the plain loader appends, so that the tables grow exactly as they would.
        start_table.reserve(family.lf + 1);
        info_table.reserve(family.lf);
        for (const Address &a : starts) start_table.push_back(a);
        for (AsnInfo &i : info) info_table.push_back(std::move(i));
    }
    if (family.failure) std::rethrow_exception(family.failure);
}

/// load_file with the default options.
inline void load_file(const std::string &path, std::vector<AsnInfo> &info_table, std::vector<Address> &start_table) {
    load_file(path, info_table, start_table, load_options{});
}

namespace detail {

// Runs job(i, worker) for every i below count on the crew; throws the first failure.
template <class Job>
void run_all(crew &workers, std::size_t count, Job &job) {
    for (const std::exception_ptr &failure : workers.run(count, job)) {
        if (failure) std::rethrow_exception(failure);
    }
}

// The pool of two tables built by the crew: parts of the pairs, one for each thread, and chunks of the ranges
// of chunk_ranges each, from the keys of both tables' ranges or, where they are null, computing them. beside(i)
// for every i below besides runs on the crew with the last step.
template <class Beside>
info_pool build_pool(const std::vector<AsnInfo> &ipv4, const std::vector<AsnInfo> &ipv6, crew &workers,
                     std::size_t chunk_ranges, const std::uint64_t *ipv4_keys, const std::uint64_t *ipv6_keys,
                     std::size_t besides, Beside &&beside, const std::uint8_t *ipv4_parts = nullptr,
                     const std::uint8_t *ipv6_parts = nullptr) {
    info_pool::piecewise build(ipv4, ipv6, workers.size(), chunk_ranges, ipv4_keys, ipv6_keys, ipv4_parts,
                               ipv6_parts);
    if (ipv4_keys == nullptr || ipv6_keys == nullptr) {
        auto hash = [&](std::size_t c, std::size_t) { build.hash(c); };
        run_all(workers, build.chunks(), hash);
    }
    auto number = [&](std::size_t p, std::size_t) { build.number(p); };
    run_all(workers, build.parts(), number);
    build.join();
    auto renumber = [&](std::size_t i, std::size_t) {
        if (i < besides) {
            beside(i);
        } else {
            build.renumber(i - besides);
        }
    };
    run_all(workers, besides + build.chunks(), renumber);
    return build.take();
}

inline info_pool build_pool(const std::vector<AsnInfo> &ipv4, const std::vector<AsnInfo> &ipv6, crew &workers,
                            std::size_t chunk_ranges) {
    return build_pool(ipv4, ipv6, workers, chunk_ranges, nullptr, nullptr, 0, [](std::size_t) {});
}

// Ranges in a chunk of the pool's build on a crew of this many threads: a few chunks for each thread.
inline std::size_t pool_chunk(std::size_t ranges, std::size_t threads) noexcept {
    constexpr std::size_t least = 16384;
    return std::max(least, (ranges + 4 * threads - 1) / (4 * threads));
}

// Every shadow of a fresh table set, built from its tables and the keys of their ranges' pairs: the one place
// where a load builds them. The indexes, and the last addresses in their final form, are built beside the last
// step of the pool.
inline void build_shadows(table_set &fresh, crew &workers, family<std::uint32_t> &v4, family<v6_key> &v6) {
    const auto beside = [&](std::size_t i) {
        switch (i) {
        case 0:
            fresh.ipv4_index = v4_index(fresh.ipv4_starts);
            break;
        case 1:
            fresh.ipv6_index = v6_index(fresh.ipv6_starts);
            break;
        default:
            v6.compact_lasts();
            v4.compact_lasts();
        }
    };
    const std::size_t ranges = fresh.ipv4_info.size() + fresh.ipv6_info.size();
    const std::size_t parts = info_pool::piecewise::parts_for(workers.size());
    const bool parted = v4.parts == parts && v6.parts == parts;
    fresh.pool = build_pool(fresh.ipv4_info, fresh.ipv6_info, workers, pool_chunk(ranges, workers.size()),
                            v4.keys.data(), v6.keys.data(), 3, beside, parted ? v4.key_parts.data() : nullptr,
                            parted ? v6.key_parts.data() : nullptr);
}

}  // namespace detail

/// Loads both files into a fresh table set and builds everything kept beside the tables; touches nothing
/// process-wide. The files are read at the same time, but a failure is the one a plain loader would meet first:
/// the IPv4 file's before the IPv6 file's. Throws as load_file does.
inline table_set build_tables(const dataset_file &ipv4file, const dataset_file &ipv6file,
                              const load_options &options = {}) {
    detail::prepare_thread();
    const auto began = std::chrono::steady_clock::now();
    table_set fresh;
    detail::family<std::uint32_t> v4(ipv4file, fresh.ipv4_starts, fresh.ipv4_info, &fresh.ipv4_lasts, true);
    detail::family<detail::v6_key> v6(ipv6file, fresh.ipv6_starts, fresh.ipv6_info, &fresh.ipv6_lasts, true);
    v4.open(options.chunk_bytes);
    try {
        v6.open(options.chunk_bytes);
    } catch (...) {
        v6.failure = std::current_exception();  // comes after any failure of the IPv4 file
    }
    detail::crew workers(detail::load_threads(options, v4.src->size() + (v6.src ? v6.src->size() : 0)));
    v4.parts = v6.parts = info_pool::piecewise::parts_for(workers.size());
    detail::buffers memory(workers.size());
    detail::family_base *families[] = {&v4, &v6};
    detail::load_families(workers, memory, families, 2);
    if (v4.failure) std::rethrow_exception(v4.failure);
    if (v6.failure) std::rethrow_exception(v6.failure);
    v4.finish();
    v6.finish();
    detail::build_shadows(fresh, workers, v4, v6);

    fresh.record.done = true;
    fresh.record.ipv4 = {ipv4file.name, v4.src->error(), v4.src->size()};
    fresh.record.ipv6 = {ipv6file.name, v6.src->error(), v6.src->size()};
    fresh.record.finished = std::chrono::system_clock::now();
    fresh.record.took = std::chrono::steady_clock::now() - began;
    return fresh;
}

/// Puts a complete table set in place of the installed one, in one step; fresh then holds what was installed.
/// The caller holds tables_lock exclusively (and, in the binding, the interpreter lock).
inline void install(table_set &fresh) noexcept {
    ipv4_starts.swap(fresh.ipv4_starts);  // swapping keeps each vector's storage, so every shadow still fits
    ipv4_info.swap(fresh.ipv4_info);
    ipv6_starts.swap(fresh.ipv6_starts);
    ipv6_info.swap(fresh.ipv6_info);
    std::swap(ipv4_lasts, fresh.ipv4_lasts);
    std::swap(ipv6_lasts, fresh.ipv6_lasts);
    std::swap(detail::ipv4_index, fresh.ipv4_index);
    std::swap(detail::ipv6_index, fresh.ipv6_index);
    std::swap(detail::pool, fresh.pool);
    std::swap(last_load, fresh.record);
}

/// The load report of a table set: three lines, each ending with its newline; green with the sizes of both start
/// tables when both hold entries, red with the download advice when either is empty.
inline std::array<std::string, 3> report_lines(const table_set &tables) {
    using namespace text;
    const std::size_t v4 = tables.ipv4_starts.size(), v6 = tables.ipv6_starts.size();
    const std::string site = dataset_site;
    if (v4 == 0 || v6 == 0) {
        return {std::string(red) + empty_file + site + download_latest + "\n",
                std::string(ipv4_advice) + site + ipv4_download + "\n",
                std::string(ipv6_advice) + site + ipv6_download + reset + "\n"};
    }
    return {std::string(green) + bold + loaded + "\n",
            std::string(ipv4_size) + underline + std::to_string(v4) + reset + "\n",
            std::string(green) + bold + ipv6_size + underline + std::to_string(v6) + reset + "\n"};
}

/// Writes a load report to out, flushing every line; an earlier failed write does not silence it.
inline void write_report(std::ostream &out, const std::array<std::string, 3> &lines) {
    out.clear();
    for (const std::string &line : lines) {
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        out.flush();
    }
}

/// Writes a load report to a file descriptor, a line per write; a failed write drops the rest of it.
inline void write_report(int fd, const std::array<std::string, 3> &lines) noexcept {
    for (const std::string &line : lines) {
        for (std::size_t done = 0; done < line.size();) {
            const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
            if (n >= 0) {
                done += static_cast<std::size_t>(n);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd ready{fd, POLLOUT, 0};
                ::poll(&ready, 1, -1);
            } else if (errno != EINTR) {
                return;
            }
        }
    }
}

/// Loads both files into fresh tables, installs them only when both loaded, and writes the load report to
/// std::cout. On a failure the tables stay exactly as they were and nothing is written.
inline void init(const std::string &ipv4file, const std::string &ipv6file) {
    detail::prepare_thread();
    table_set fresh;  // once installed, the tables of before: they go last, with no lock held
    {
        std::lock_guard<detail::ticket_lock> loading(load_lock);
        fresh = build_tables({ipv4file, ipv4file}, {ipv6file, ipv6file});
        const std::array<std::string, 3> report = report_lines(fresh);
        {
            std::lock_guard<std::shared_mutex> installing(tables_lock);
            install(fresh);
        }
        write_report(std::cout, report);
    }
}

/// The info pool of the tables in use. It serves them (see info_pool::serves) unless they were changed by hand
/// since; it and its views stay valid until the tables are next swapped.
inline const info_pool &installed_pool() noexcept { return detail::pool; }

/// Looks up the zero-terminated address text ip without throwing: on found, info points at the range's entry
/// in the tables; on bad_address, error holds the parser's code.
inline lookup_status find(const char *ip, const AsnInfo *&info, boost::system::error_code &error) noexcept {
    bool v6;
    std::size_t range;
    const lookup_status status = detail::locate(ip, v6, range, error);
    if (status == lookup_status::found) info = &(v6 ? ipv6_info : ipv4_info)[range];
    return status;
}

/// A found range: its family and its index in that family's info table.
struct range_ref {
    bool v6 = false;
    std::size_t index = 0;
};

/// find, with the answer as the range that holds the address, for callers that keep something per range or per
/// pair of texts (see info_pool::id_of).
inline lookup_status find(const char *ip, range_ref &range, boost::system::error_code &error) noexcept {
    return detail::locate(ip, range.v6, range.index, error);
}

/// find(ip, range, error) for an ip of size bytes and a NUL after them, such as a byte string's: the text is still
/// the bytes up to the first NUL, but when all of them read as an address none has to be counted.
inline lookup_status find(const char *ip, std::size_t size, range_ref &range,
                          boost::system::error_code &error) noexcept {
    return detail::locate<true>(ip, size, range.v6, range.index, error);
}

/// find(ip, size, range, error) for a caller that reads its own entry of the found range next: along's entries of
/// the ranges that the answer may be are asked for while the keys are read. along must hold an entry for every
/// range of the tables in use. The answer is that of find without it.
inline lookup_status find(const char *ip, std::size_t size, range_ref &range, boost::system::error_code &error,
                          const range_entries &along) noexcept {
    return detail::locate<true>(ip, size, range.v6, range.index, error, along);
}

/// find, with the answer as views of its two texts in the tables: of the range where its pair first appears while
/// the info pool serves the tables, else of the range itself.
inline lookup_status find(const char *ip, info_view &info, boost::system::error_code &error) noexcept {
    bool v6;
    std::size_t range;
    const lookup_status status = detail::locate(ip, v6, range, error);
    if (status != lookup_status::found) return status;
    const info_pool &pool = detail::pool;
    if (pool.serves(ipv4_info, ipv6_info)) {
        info = pool.record((v6 ? pool.ipv6_ids() : pool.ipv4_ids())[range]);
    } else {
        const AsnInfo &entry = (v6 ? ipv6_info : ipv4_info)[range];
        info = {entry.first, entry.second};
    }
    return status;
}

/// Returns a copy of the AsnInfo of the range that holds the address text ip: find, with its misses thrown.
/// Throws boost::system::system_error for text that is no address, std::runtime_error text::ip_not_found
/// outside the loaded ranges and std::out_of_range text::invalid_subscript for an index past the info table.
inline AsnInfo lookup_ip(const std::string &ip) {
    const AsnInfo *info = nullptr;
    boost::system::error_code error;
    switch (find(ip.c_str(), info, error)) {
    case lookup_status::found:
        return *info;
    case lookup_status::not_found:
        throw std::runtime_error(text::ip_not_found);
    case lookup_status::out_of_range:
        throw std::out_of_range(text::invalid_subscript);
    case lookup_status::bad_address:
        break;
    }
    boost::throw_exception(boost::system::system_error(error));  // as make_address throws it
}

/// find's answer for one address text of a batch.
struct batch_answer {
    const AsnInfo *info;   ///< found: the range's entry in its family's info table
    std::uint32_t range;   ///< found: that entry's index; bad_address: the index of the parser's code in errors
    lookup_status status;
    bool v6;               ///< the family whose tables were searched; false for bad_address
};

namespace detail {

inline constexpr std::size_t batch_block = 1024;

// One block of a batch, split by family: the answers' positions and the keys to search for.
struct batch_block_keys {
    std::size_t v4_count = 0, v6_count = 0;
    std::array<std::size_t, batch_block> v4_at, v6_at, bounds;
    std::array<std::uint32_t, batch_block> v4_keys;
    std::array<v6_key, batch_block> v6_keys;
    std::array<boost::asio::ip::scope_id_type, batch_block> v6_scopes;

    void add_v4(std::size_t at, std::uint32_t key) noexcept {
        v4_at[v4_count] = at;
        v4_keys[v4_count++] = key;
    }
    void add_v6(std::size_t at, const boost::asio::ip::address_v6 &a) noexcept {
        v6_at[v6_count] = at;
        v6_keys[v6_count] = make_v6_key(a);
        v6_scopes[v6_count++] = a.scope_id();
    }
};

// Parses a text as find does, but of a given size, up to its first NUL (or, unless nul_ends_text, as the
// empty text when it holds one), and files it under its family. The fast parsers refuse a NUL, so the text
// is only searched for one when both refuse it.
inline void parse_into(std::string_view text, std::size_t at, batch_block_keys &keys, batch_answer &answer,
                       std::vector<boost::system::error_code> &errors, bool nul_ends_text) {
    for (bool cut = false;; cut = true) {
        std::uint32_t v4;
        std::array<unsigned char, 16> bytes;
        if (parse_v4(text.data(), text.data() + text.size(), v4)) return keys.add_v4(at, v4);
        if (parse_v6(text.data(), text.data() + text.size(), bytes)) {
            return keys.add_v6(at, boost::asio::ip::address_v6(bytes));
        }
        const std::size_t nul = cut ? std::string_view::npos : text.find('\0');
        if (nul == std::string_view::npos) break;
        text = text.substr(0, nul_ends_text ? nul : 0);
    }
    // make_address reads zero-terminated text: a copy of it, on the stack when it is short.
    char small[64];
    std::string large;
    const char *terminated = small;
    if (text.size() < sizeof small) {
        std::copy(text.begin(), text.end(), small);
        small[text.size()] = '\0';
    } else {
        large.assign(text);
        terminated = large.c_str();
    }
    boost::system::error_code error;
    const Address a = boost::asio::ip::make_address(terminated, error);
    if (error) {
        answer.status = lookup_status::bad_address;
        answer.v6 = false;
        answer.range = static_cast<std::uint32_t>(errors.size());
        errors.push_back(error);
    } else if (a.is_v4()) {
        keys.add_v4(at, a.to_v4().to_uint());
    } else {
        keys.add_v6(at, a.to_v6());
    }
}

// True when x lies after its range's own last address, in the gap before the next range. A range whose last
// address is not kept (tables changed by hand, a second field that is no address) has no gap.
inline bool past_last(std::uint32_t x, std::size_t range) {
    if (range >= ipv4_lasts.size()) return false;
    if (ipv4_lasts.exact(range)) return ipv4_lasts.key(range) < x;
    const std::optional<Address> last = ipv4_lasts.address(range);
    return last && *last < Address(boost::asio::ip::address_v4(x));
}
inline bool past_last(const v6_key &x, boost::asio::ip::scope_id_type scope, std::size_t range) {
    if (range >= ipv6_lasts.size()) return false;
    if (ipv6_lasts.exact(range)) {
        const v6_key last = ipv6_lasts.key(range);
        return last < x || (last == x && scope != 0);
    }
    const std::optional<Address> last = ipv6_lasts.address(range);
    return last && *last < Address(make_v6_address(x, scope));
}

inline void answer_with(lookup_status status, std::size_t range, const std::vector<AsnInfo> &info_table, bool v6,
                        batch_answer &answer) noexcept {
    answer.status = status;
    answer.v6 = v6;
    if (status == lookup_status::found) {
        answer.info = &info_table[range];
        answer.range = static_cast<std::uint32_t>(range);
    }
}

}  // namespace detail

/// find for each of n address texts into answers, and the parser's code of each text that is no address into
/// errors (cleared first): each text read up to its first NUL byte (or, with nul_ends_text false, a text that
/// holds one answered as the empty text), none needing a terminator. With strict, an address after its range's
/// own last address and before the next range is not found. Many searches run side by side, so that their cache
/// misses overlap. Tables hold fewer than 2^32 ranges. Throws std::bad_alloc only.
inline void find_many(const std::string_view *texts, std::size_t n, batch_answer *answers,
                      std::vector<boost::system::error_code> &errors, bool nul_ends_text = true,
                      bool strict = false) {
    errors.clear();
    auto keys = std::make_unique<detail::batch_block_keys>();
    const detail::v4_index &v4_search = detail::ipv4_index;
    const detail::v6_index &v6_search = detail::ipv6_index;
    const bool v4_served = v4_search.serves(ipv4_starts), v6_served = v6_search.serves(ipv6_starts);
    for (std::size_t begin = 0; begin < n; begin += detail::batch_block) {
        const std::size_t end = std::min(n, begin + detail::batch_block);
        keys->v4_count = keys->v6_count = 0;
        for (std::size_t i = begin; i < end; ++i) {
            detail::parse_into(texts[i], i, *keys, answers[i], errors, nul_ends_text);
        }

        // Searched by the shadow in groups, or one by one in the table when the shadow does not stand for it.
        if (v4_served) v4_search.upper_bounds(keys->v4_keys.data(), keys->v4_count, keys->bounds.data());
        const std::size_t m4 = ipv4_starts.size();
        for (std::size_t j = 0; j < keys->v4_count; ++j) {
            const std::uint32_t x = keys->v4_keys[j];
            std::size_t range = 0;
            lookup_status status;
            if (!v4_served) {
                status = detail::locate_v4(x, range);
            } else if (m4 < 2 || x < v4_search.first() || v4_search.last() < x) {
                status = lookup_status::not_found;
            } else {
                status = detail::resolve(keys->bounds[j], m4, ipv4_info.size(), range);
            }
            if (strict && status == lookup_status::found && detail::past_last(x, range)) {
                status = lookup_status::not_found;
            }
            detail::answer_with(status, range, ipv4_info, false, answers[keys->v4_at[j]]);
        }

        if (v6_served) v6_search.upper_bounds(keys->v6_keys.data(), keys->v6_count, keys->bounds.data());
        const std::size_t m6 = ipv6_starts.size();
        for (std::size_t j = 0; j < keys->v6_count; ++j) {
            const detail::v6_key &x = keys->v6_keys[j];
            const boost::asio::ip::scope_id_type scope = keys->v6_scopes[j];
            std::size_t range = 0;
            lookup_status status;
            if (!v6_served) {
                status = detail::locate_v6(x, scope, range);
            } else if (m6 < 2 || x < v6_search.first() || v6_search.last() < x ||
                       (x == v6_search.last() && scope != 0)) {
                status = lookup_status::not_found;
            } else {
                status = detail::resolve(keys->bounds[j], m6, ipv6_info.size(), range);
            }
            if (strict && status == lookup_status::found && detail::past_last(x, scope, range)) {
                status = lookup_status::not_found;
            }
            detail::answer_with(status, range, ipv6_info, true, answers[keys->v6_at[j]]);
        }
    }
}

}  // namespace rangedex

#endif  // RANGEDEX_RANGEDEX_HPP
