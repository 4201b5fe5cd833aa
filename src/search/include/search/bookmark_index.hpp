#pragma once
// The bookmarks of a kept dashboard as the desktop's search looks at them, and the matching
// rule: every search word must occur, in any letter case, in the bookmark's title or
// description (the page's search rule, applied per word). Results are ranked: titles that start
// with the first word, then titles in which every word starts a word, then the rest; in
// dashboard order within each rank.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace mirastel::search {

// One bookmark's texts, kept in one buffer: a dashboard of thousands of bookmarks costs one
// allocation per bookmark, not six.
class IndexedBookmark {
public:
    IndexedBookmark(std::string_view title, std::string_view url, std::string_view description, std::uint32_t category);

    std::string_view title() const { return part(0); }
    std::string_view url() const { return part(1); }
    std::string_view description() const { return part(2); }
    std::string_view title_folded() const { return part(3); }  // lower case
    std::string_view description_folded() const { return part(4); }
    std::uint32_t category() const { return m_category; }

private:
    std::string_view part(std::size_t i) const {
        return std::string_view(m_texts).substr(m_ends[i] - m_lengths[i], m_lengths[i]);
    }
    std::string m_texts;
    std::uint32_t m_ends[5] = {};
    std::uint32_t m_lengths[5] = {};
    std::uint32_t m_category = 0;
};

enum class Rank { title_prefix = 0, title_words = 1, elsewhere = 2 };

struct Found {
    std::size_t index;
    Rank rank;
};

class BookmarkIndex {
public:
    BookmarkIndex() = default;
    // Members missing or of another type read as empty texts, as on the page.
    static BookmarkIndex from_document(const Json& document);

    // Up to `limit` bookmarks matching every word of `words`, best first. No words, no results.
    std::vector<Found> find(const std::vector<std::string>& words, std::size_t limit) const;

    std::size_t size() const { return m_bookmarks.size(); }
    const IndexedBookmark& at(std::size_t index) const { return m_bookmarks[index]; }
    const std::string& category_of(const IndexedBookmark& bookmark) const { return m_categories[bookmark.category()]; }

private:
    std::vector<IndexedBookmark> m_bookmarks;
    std::vector<std::string> m_categories;
};

// Lower case, as the page folds letter case (Unicode, the same for every locale).
std::string fold_case(std::string_view text);

// The words of a search text: runs of characters between white space, in lower case.
std::vector<std::string> search_words(std::string_view text);

// The host of an address ("example.org" of "https://example.org/a"), or empty.
std::string address_host(std::string_view url);

}  // namespace mirastel::search
