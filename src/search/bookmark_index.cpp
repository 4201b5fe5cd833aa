#include "search/bookmark_index.hpp"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "support/raii.hpp"

namespace mirastel::search {
namespace {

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

bool is_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void append_folded(std::string& out, std::string_view text) {
    if (is_ascii(text)) {
        for (const char c : text) out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        return;
    }
    out += fold_case(text);
}

}  // namespace

std::string fold_case(std::string_view text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
        return fold_case(valid.get());
    }
    GCharPtr lower(g_utf8_strdown(text.data(), static_cast<gssize>(text.size())));
    return lower.get();
}

std::string_view cut_at_character(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    std::size_t end = bytes;
    // Back to the first byte of the character that does not fit whole.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::vector<std::string> search_words(std::string_view text, std::size_t limit) {
    std::vector<std::string> words;
    std::string valid;
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        GCharPtr made(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
        valid = made.get();
        text = valid;
    }
    const char* at = text.data();
    const char* end = at + text.size();
    while (at < end && words.size() < limit) {
        while (at < end && g_unichar_isspace(g_utf8_get_char(at))) at = g_utf8_next_char(at);
        const char* start = at;
        while (at < end && !g_unichar_isspace(g_utf8_get_char(at))) at = g_utf8_next_char(at);
        if (at == start) continue;
        // Folding can change a word's length: it is cut after folding too.
        const auto word =
            cut_at_character(std::string_view(start, static_cast<std::size_t>(at - start)), kSearchWordBytes);
        words.emplace_back(cut_at_character(fold_case(word), kSearchWordBytes));
    }
    return words;
}

std::string id_text(const BookmarkId& id) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const auto byte : id) {
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

std::optional<BookmarkId> parse_id(std::string_view text) {
    BookmarkId id{};
    if (text.size() != 2 * id.size()) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        int value = 0;
        if (c >= '0' && c <= '9') {
            value = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            value = c - 'a' + 10;
        } else {
            return std::nullopt;
        }
        id[i / 2] = static_cast<std::uint8_t>(id[i / 2] << 4 | value);
    }
    return id;
}

namespace {

BookmarkId id_with(GChecksum* checksum, std::string_view category, std::string_view title, std::string_view url) {
    g_checksum_reset(checksum);
    // Each text with its length first, so that no two triples of texts read alike.
    for (const std::string_view text : {category, title, url}) {
        const auto length = static_cast<std::uint64_t>(text.size());
        g_checksum_update(checksum, reinterpret_cast<const guchar*>(&length), sizeof length);
        g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
    }
    std::array<guint8, 32> digest{};
    gsize length = digest.size();
    g_checksum_get_digest(checksum, digest.data(), &length);
    BookmarkId id{};
    std::copy_n(digest.begin(), id.size(), id.begin());
    return id;
}

using ChecksumPtr = Handle<GChecksum, g_checksum_free>;

}  // namespace

void BookmarkIndex::Builder::bookmark(std::string_view title, std::string_view url, std::string_view description) {
    // Without a title or a description no search finds it.
    if (title.empty() && description.empty()) return;
    auto& index = m_index;
    index.m_category_of.push_back(static_cast<std::uint32_t>(index.m_categories.size()));
    index.m_texts.append(title).append(url);
    index.m_text_starts.push_back(static_cast<std::uint32_t>(index.m_texts.size()));
    index.m_title_lengths.push_back(static_cast<std::uint32_t>(title.size()));
    const auto folded_start = index.m_folded.size();
    append_folded(index.m_folded, title);
    index.m_folded_title_lengths.push_back(static_cast<std::uint32_t>(index.m_folded.size() - folded_start));
    index.m_folded += '\n';
    append_folded(index.m_folded, description);
    index.m_folded += '\n';
    index.m_folded_starts.push_back(static_cast<std::uint32_t>(index.m_folded.size()));
}

void BookmarkIndex::Builder::truncate(std::size_t bookmarks) {
    auto& index = m_index;
    index.m_category_of.resize(bookmarks);
    index.m_texts.resize(index.m_text_starts[bookmarks]);
    index.m_text_starts.resize(bookmarks + 1);
    index.m_title_lengths.resize(bookmarks);
    index.m_folded.resize(index.m_folded_starts[bookmarks]);
    index.m_folded_starts.resize(bookmarks + 1);
    index.m_folded_title_lengths.resize(bookmarks);
}

void BookmarkIndex::Builder::discard_category() {
    truncate(m_category_start);
}

void BookmarkIndex::Builder::end_category(std::string_view title) {
    m_index.m_categories.emplace_back(title);
    m_category_start = m_index.size();
}

void BookmarkIndex::Builder::restart() {
    truncate(0);
    m_index.m_categories.clear();
    m_category_start = 0;
}

BookmarkIndex BookmarkIndex::Builder::finish() {
    // Bookmarks of a category that never ended belong to no category: they go.
    discard_category();
    auto& index = m_index;
    for (auto* texts : {&index.m_texts, &index.m_folded}) texts->shrink_to_fit();
    for (auto* list : {&index.m_category_of, &index.m_text_starts, &index.m_title_lengths, &index.m_folded_starts,
                       &index.m_folded_title_lengths})
        list->shrink_to_fit();
    return std::move(m_index);
}

BookmarkId BookmarkIndex::id_of(std::size_t index) const {
    ChecksumPtr checksum(g_checksum_new(G_CHECKSUM_SHA256));
    return id_with(checksum.get(), category(index), title(index), url(index));
}

std::string BookmarkIndex::result_id(std::size_t index) const {
    return id_text(id_of(index)) + "-" + std::to_string(index);
}

std::optional<std::size_t> BookmarkIndex::find_result(std::string_view text) const {
    const auto dash = text.find('-');
    const auto id = parse_id(text.substr(0, dash));
    if (!id) return std::nullopt;
    // Where the bookmark stood is only a hint: the digest decides.
    if (dash != std::string_view::npos) {
        const auto hint = text.substr(dash + 1);
        std::size_t position = 0;
        const auto [end, error] = std::from_chars(hint.data(), hint.data() + hint.size(), position);
        if (error == std::errc() && end == hint.data() + hint.size() && position < size() && id_of(position) == *id)
            return position;
    }
    return find_id(*id);
}

std::optional<std::size_t> BookmarkIndex::find_id(const BookmarkId& id) const {
    if (!m_ids_made) {
        ChecksumPtr checksum(g_checksum_new(G_CHECKSUM_SHA256));
        m_ids.reserve(size());
        for (std::size_t i = 0; i < size(); ++i)
            m_ids.emplace_back(id_with(checksum.get(), category(i), title(i), url(i)), static_cast<std::uint32_t>(i));
        // Equal ids name equal bookmarks; the first in the dashboard stands for them.
        std::ranges::stable_sort(m_ids, {}, &std::pair<BookmarkId, std::uint32_t>::first);
        m_ids_made = true;
    }
    const auto found = std::ranges::lower_bound(m_ids, id, {}, &std::pair<BookmarkId, std::uint32_t>::first);
    if (found == m_ids.end() || found->first != id) return std::nullopt;
    return found->second;
}

std::vector<Found> BookmarkIndex::find(const std::vector<std::string>& words, std::size_t limit) const {
    std::vector<Found> found;
    if (words.empty() || limit == 0 || size() == 0) return found;
    // The longest word is likely the rarest: it is looked for through the whole buffer, and each
    // bookmark it occurs in is checked for the other words.
    const auto& probe = *std::ranges::max_element(words, {}, &std::string::size);
    std::vector<Found> ranked[3];
    const char* const buffer = m_folded.data();
    const std::size_t total = m_folded.size();
    std::size_t from = 0;
    std::size_t bookmark = 0;
    while (from < total) {
        const void* hit = ::memmem(buffer + from, total - from, probe.data(), probe.size());
        if (!hit) break;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - buffer);
        // The bookmark whose text holds the hit: the last one that starts at or before it.
        bookmark =
            static_cast<std::size_t>(std::upper_bound(m_folded_starts.begin() + static_cast<std::ptrdiff_t>(bookmark),
                                                      m_folded_starts.end(), static_cast<std::uint32_t>(at)) -
                                     m_folded_starts.begin() - 1);
        const std::string_view text(buffer + m_folded_starts[bookmark],
                                    m_folded_starts[bookmark + 1] - m_folded_starts[bookmark]);
        from = m_folded_starts[bookmark + 1];
        const bool all = std::ranges::all_of(words, [&](const std::string& word) {
            return &word == &probe || text.find(word) != std::string_view::npos;
        });
        if (!all) continue;
        const auto title = title_folded(bookmark);
        if (title.starts_with(words.front())) {
            ranked[0].push_back({bookmark, Rank::title_prefix});
            // Nothing later can come before these.
            if (ranked[0].size() == limit) break;
            continue;
        }
        if (ranked[1].size() + ranked[0].size() >= limit) continue;
        const bool every_word_starts =
            std::ranges::all_of(words, [&](const std::string& word) { return starts_a_word(title, word); });
        if (every_word_starts) {
            ranked[1].push_back({bookmark, Rank::title_words});
        } else if (ranked[0].size() + ranked[1].size() + ranked[2].size() < limit) {
            ranked[2].push_back({bookmark, Rank::elsewhere});
        }
    }
    for (auto& rank : ranked) {
        for (const auto& f : rank) {
            if (found.size() == limit) return found;
            found.push_back(f);
        }
    }
    return found;
}

}  // namespace mirastel::search
