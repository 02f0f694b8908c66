// libFuzzer target: find_many on a batch of arbitrary address texts must answer each one as find does, over
// indexed tables and over tables that the search shadows do not stand for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.hpp"

namespace {

// The sample's states, and one more whose IPv4 starts are out of order (searched without the shadow).
std::vector<fuzz::Tables> states;
const fuzz::Tables *installed = nullptr;

// Enough texts for more than one block of the batch search, so that its groups and blocks are crossed.
constexpr std::size_t batch_items = 1500;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    states = fuzz::sample_states();
    states.push_back(states.front());
    std::reverse(states.back().v4_starts.begin(), states.back().v4_starts.end() - 1);
    return 0;
}

// The first byte picks the table state; the rest holds the texts, separated by LF bytes, NUL bytes included.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const fuzz::Tables &state = fuzz::pick_state(states, data[0], installed);
    std::vector<std::string> texts;
    const std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    for (std::size_t at = 0;;) {
        const std::size_t lf = rest.find('\n', at);
        texts.emplace_back(rest.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at));
        if (lf == std::string_view::npos) break;
        at = lf + 1;
    }
    std::vector<std::string_view> batch;
    for (std::size_t i = 0; i < batch_items; ++i) batch.emplace_back(texts[i % texts.size()]);

    std::vector<rangedex::batch_answer> answers(batch.size());
    std::vector<boost::system::error_code> errors;
    rangedex::find_many(batch.data(), batch.size(), answers.data(), errors);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const rangedex::AsnInfo *info = nullptr;
        boost::system::error_code error;
        const rangedex::lookup_status status = rangedex::find(std::string(batch[i]).c_str(), info, error);
        const rangedex::batch_answer &got = answers[i];
        if (got.status != status) fuzz::fail("find_many's status differs from find's");
        if (status == rangedex::lookup_status::found) {
            const auto &table = got.v6 ? rangedex::ipv6_info : rangedex::ipv4_info;
            if (got.info != info) fuzz::fail("find_many found another range than find");
            if (got.range >= table.size() || &table[got.range] != info) fuzz::fail("find_many's range index is wrong");
        }
        if (status == rangedex::lookup_status::bad_address && (got.range >= errors.size() || errors[got.range] != error)) {
            fuzz::fail("find_many's parse failure differs from find's");
        }
    }
    // With NUL bytes refused, a text that holds one is answered as the empty text.
    rangedex::find_many(batch.data(), batch.size(), answers.data(), errors, false);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const rangedex::AsnInfo *info = nullptr;
        boost::system::error_code error;
        const bool nul = batch[i].find('\0') != std::string_view::npos;
        const rangedex::lookup_status status = rangedex::find(nul ? "" : std::string(batch[i]).c_str(), info, error);
        if (answers[i].status != status) fuzz::fail("find_many refusing NUL bytes differs from find");
        if (status == rangedex::lookup_status::found && answers[i].info != info) {
            fuzz::fail("find_many refusing NUL bytes found another range");
        }
    }
    if (!(fuzz::Tables::current() == state)) fuzz::fail("a batch search changed the tables");
    return 0;
}
