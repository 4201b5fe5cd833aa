#pragma once
// The bookmarks of a kept dashboard as the desktop's search looks at them, and the matching
// rule: every search word must occur, in any letter case, in the bookmark's title or
// description (the page's search rule, applied per word). Results are ranked: titles that start
// with the first word, then titles in which every word starts a word, then the rest; in
// dashboard order within each rank.
//
// The index keeps each text once, in a few plain arrays: the titles and addresses as they are,
// and the lower-case search text of every bookmark (title and description) in one buffer that
// a search scans from end to end.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/kept_dashboard.hpp"

namespace mirastel::search {

// A search looks at no more than this many words, and at no more than this many bytes of each.
inline constexpr std::size_t kSearchWordLimit = 32;
inline constexpr std::size_t kSearchWordBytes = 256;

enum class Rank { title_prefix = 0, title_words = 1, elsewhere = 2 };

struct Found {
    std::size_t index;
    Rank rank;
};

// A bookmark's name over restarts: a digest of its category's title, its title and its
// address (32 hexadecimal characters), so that an id shown before a restart names the same
// bookmark afterwards, and names nothing once that bookmark is gone.
using BookmarkId = std::array<std::uint8_t, 16>;

class BookmarkIndex {
public:
    // Fills an index while a kept file is parsed (read_kept_bookmarks).
    class Builder;

    BookmarkIndex() = default;

    // Up to `limit` bookmarks matching every word of `words` (lower case, no white space),
    // best first. No words, no results.
    std::vector<Found> find(const std::vector<std::string>& words, std::size_t limit) const;

    std::size_t size() const { return m_title_lengths.size(); }
    std::string_view title(std::size_t index) const {
        return std::string_view(m_texts).substr(m_text_starts[index], m_title_lengths[index]);
    }
    std::string_view url(std::size_t index) const {
        const auto start = m_text_starts[index] + m_title_lengths[index];
        return std::string_view(m_texts).substr(start, m_text_starts[index + 1] - start);
    }
    const std::string& category(std::size_t index) const { return m_categories[m_category_of[index]]; }

    BookmarkId id_of(std::size_t index) const;
    // The bookmark that `id` names; none when no bookmark of this index has that id. The first
    // call makes the table of ids (about 25 ms at 50,000 bookmarks).
    std::optional<std::size_t> find_id(const BookmarkId& id) const;

    // A result's id: "<id>-<position>", the bookmark's id and where it stands in this index. The
    // position spares the table while the dashboard stays as it is; the id alone decides.
    std::string result_id(std::size_t index) const;
    std::optional<std::size_t> find_result(std::string_view id) const;

private:
    std::string_view title_folded(std::size_t index) const {
        return std::string_view(m_folded).substr(m_folded_starts[index], m_folded_title_lengths[index]);
    }

    std::vector<std::uint32_t> m_category_of;
    std::vector<std::string> m_categories;
    // Each bookmark's title and address, one after the other.
    std::string m_texts;
    std::vector<std::uint32_t> m_text_starts{0};
    std::vector<std::uint32_t> m_title_lengths;
    // Each bookmark's lower-case title, "\n", lower-case description, "\n". A word holds no
    // white space, so a match never crosses from one bookmark or text into the next.
    std::string m_folded;
    std::vector<std::uint32_t> m_folded_starts{0};
    std::vector<std::uint32_t> m_folded_title_lengths;
    // Ids in order, each with its bookmark; made when an id is first looked up.
    mutable std::vector<std::pair<BookmarkId, std::uint32_t>> m_ids;
    mutable bool m_ids_made = false;
};

class BookmarkIndex::Builder final : public KeptBookmarkReader {
public:
    void bookmark(std::string_view title, std::string_view url, std::string_view description) override;
    void discard_category() override;
    void end_category(std::string_view title) override;
    void restart() override;
    BookmarkIndex finish();

private:
    void truncate(std::size_t bookmarks);
    BookmarkIndex m_index;
    std::size_t m_category_start = 0;  // the first bookmark of the category being read
};

// Lower case, as the page folds letter case (Unicode, the same for every locale).
std::string fold_case(std::string_view text);

// The words of a search text: runs of characters between white space, in lower case. At most
// `limit` words, each cut to kSearchWordBytes (at a character's end); the rest of the text is
// not looked at.
std::vector<std::string> search_words(std::string_view text, std::size_t limit = kSearchWordLimit);

// `text` cut to at most `bytes` bytes at the end of a character.
std::string_view cut_at_character(std::string_view text, std::size_t bytes);

// 32 lower-case hexadecimal characters, and back.
std::string id_text(const BookmarkId& id);
std::optional<BookmarkId> parse_id(std::string_view text);

}  // namespace mirastel::search
