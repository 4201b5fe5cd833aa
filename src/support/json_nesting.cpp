#include "support/json_nesting.hpp"

#include "support/json.hpp"

namespace mirastel {
namespace {

// Counts the open arrays and objects and stops at the first one past the limit, so that a deep
// document is never built.
class DepthCounter : public nlohmann::json_sax<Json> {
public:
    explicit DepthCounter(std::size_t limit) : m_limit(limit) {}
    bool too_deep = false;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool key(string_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool enter() {
        too_deep = ++m_depth > m_limit;
        return !too_deep;
    }
    bool leave() {
        --m_depth;
        return true;
    }
    std::size_t m_limit;
    std::size_t m_depth = 0;
};

}  // namespace

bool json_nested_deeper_than(std::string_view text, std::size_t limit) {
    DepthCounter counter(limit);
    Json::sax_parse(text, &counter);
    return counter.too_deep;
}

}  // namespace mirastel
