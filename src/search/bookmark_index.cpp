#include "search/bookmark_index.hpp"

#include <glib.h>

#include <algorithm>

#include "support/raii.hpp"

namespace mirastel::search {
namespace {

std::string text_member(const Json& record, const char* name) {
    if (!record.is_object()) return {};
    const auto it = record.find(name);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json& list_member(const Json& record, const char* name) {
    static const Json empty = Json::array();
    if (!record.is_object()) return empty;
    const auto it = record.find(name);
    return it != record.end() && it->is_array() ? *it : empty;
}

// Whether `word` starts a word of `text`: at its start or after a character that is neither a
// letter nor a digit.
bool starts_a_word(std::string_view text, std::string_view word) {
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        if (at == 0) return true;
        const char* before = g_utf8_find_prev_char(text.data(), text.data() + at);
        if (!before || !g_unichar_isalnum(g_utf8_get_char(before))) return true;
    }
    return false;
}

}  // namespace

IndexedBookmark::IndexedBookmark(std::string_view title, std::string_view url, std::string_view description,
                                 std::uint32_t category)
    : m_category(category) {
    const std::string parts[] = {std::string(title), std::string(url), std::string(description), fold_case(title),
                                 fold_case(description)};
    std::size_t total = 0;
    for (const auto& text : parts) total += text.size();
    m_texts.reserve(total);
    for (std::size_t i = 0; i < 5; ++i) {
        m_texts += parts[i];
        m_lengths[i] = static_cast<std::uint32_t>(parts[i].size());
        m_ends[i] = static_cast<std::uint32_t>(m_texts.size());
    }
}

std::string fold_case(std::string_view text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
        return fold_case(valid.get());
    }
    GCharPtr lower(g_utf8_strdown(text.data(), static_cast<gssize>(text.size())));
    return lower.get();
}

std::vector<std::string> search_words(std::string_view text) {
    std::vector<std::string> words;
    const std::string folded = fold_case(text);
    const char* at = folded.c_str();
    const char* end = at + folded.size();
    while (at < end) {
        while (at < end && g_unichar_isspace(g_utf8_get_char(at))) at = g_utf8_next_char(at);
        const char* start = at;
        while (at < end && !g_unichar_isspace(g_utf8_get_char(at))) at = g_utf8_next_char(at);
        if (at > start) words.emplace_back(start, at);
    }
    return words;
}

std::string address_host(std::string_view url) {
    const std::string text(url);
    GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return {};
    const char* host = g_uri_get_host(parsed);
    std::string result = host ? host : "";
    g_uri_unref(parsed);
    return result;
}

BookmarkIndex BookmarkIndex::from_document(const Json& document) {
    BookmarkIndex index;
    for (const auto& category : list_member(document, "categories")) {
        const auto number = static_cast<std::uint32_t>(index.m_categories.size());
        index.m_categories.push_back(text_member(category, "title"));
        for (const auto& bookmark : list_member(category, "bookmarks")) {
            index.m_bookmarks.emplace_back(text_member(bookmark, "title"), text_member(bookmark, "url"),
                                           text_member(bookmark, "description"), number);
        }
    }
    index.m_bookmarks.shrink_to_fit();
    return index;
}

std::vector<Found> BookmarkIndex::find(const std::vector<std::string>& words, std::size_t limit) const {
    std::vector<Found> found;
    if (words.empty() || limit == 0) return found;
    for (std::size_t i = 0; i < m_bookmarks.size(); ++i) {
        const auto& bookmark = m_bookmarks[i];
        // A word holds no white space, so it occurs in the title, one space and the description
        // (the page's search text) exactly when it occurs in one of the two.
        const auto title = bookmark.title_folded();
        const auto description = bookmark.description_folded();
        const bool all = std::ranges::all_of(words, [&](const std::string& word) {
            return title.find(word) != std::string_view::npos || description.find(word) != std::string_view::npos;
        });
        if (!all) continue;
        Rank rank = Rank::elsewhere;
        if (title.starts_with(words.front())) {
            rank = Rank::title_prefix;
        } else if (std::ranges::all_of(words, [&](const std::string& word) { return starts_a_word(title, word); })) {
            rank = Rank::title_words;
        }
        found.push_back({i, rank});
    }
    std::ranges::stable_sort(found, {}, [](const Found& f) { return static_cast<int>(f.rank); });
    if (found.size() > limit) found.resize(limit);
    return found;
}

}  // namespace mirastel::search
