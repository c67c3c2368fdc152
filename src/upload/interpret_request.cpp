#include "upload/interpret_request.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "upload/name_max.hpp"
#include "upload/percent_decode.hpp"
#include "upload/valid_utf8.hpp"

namespace bookdrop {
namespace {

constexpr unsigned bad_request = 400;
// Every piece is logged, so one small request must not be able to ask for thousands of lines.
constexpr std::size_t max_query_pieces = 64;
constexpr unsigned unsupported_media_type = 415;

struct ContentType {
    std::string_view value;
    std::string_view extension;
};

constexpr std::array<ContentType, 3> accepted_content_types{{
    {"application/epub+zip", "epub"},
    {"application/comic+zip", "cbz"},
    {"application/pdf", "pdf"},
}};

struct Piece {
    std::string_view key;
    std::optional<std::string_view> value;
};

// Parts after the second "=" are dropped, so series=a=b means a.
Piece split_piece(std::string_view piece) {
    const auto first = piece.find('=');
    if (first == std::string_view::npos) return Piece{piece, std::nullopt};
    std::string_view rest = piece.substr(first + 1);
    return Piece{piece.substr(0, first), rest.substr(0, rest.find('='))};
}

Rejection reject(App& app, unsigned status, std::string message) {
    app.logging.error(message);
    return Rejection{status, std::move(message)};
}

bool printable_header_text(std::string_view value) {
    for (const char c : value) {
        if ((c < 0x20 || c > 0x7e) && c != '\t') return false;
    }
    return true;
}

// An empty name, "." or "..", "/" or NUL would put the file outside its kind's directory or make
// the name unusable.
bool folder_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::optional<Rejection> check_folder_name(App& app, std::string_view field,
                                           std::string_view name) {
    if (name.empty()) return reject(app, bad_request, std::string(field) + " Should Have Been Provided");
    if (!folder_name(name)) {
        return reject(app, bad_request, std::string(field) + " Should Be a Single Folder Name");
    }
    return std::nullopt;
}

// A volume folder name that is too long is left to the folder's creation ("Unable to Create Path");
// one that fits while the file name volume.extension does not would only fail once the whole body
// had been read.
std::optional<Rejection> check_file_name_length(App& app, const FilePath& file_path) {
    const std::size_t limit =
        name_max_near(file_path.format + "/" + file_path.series + "/" + file_path.volume);
    const std::size_t file_name = file_path.volume.size() + 1 + file_path.extension.size();
    if (file_path.volume.size() <= limit && file_name > limit) {
        return reject(app, bad_request, "Volume Name Too Long");
    }
    return std::nullopt;
}

// Fills the format, series and volume fields from the query pieces, in order; format_given tells
// a missing format apart from a configured directory that happens to be empty.
std::optional<Rejection> read_query(std::string_view query, FilePath& file_path,
                                    bool& format_given, App& app) {
    for (;;) {
        const auto end = query.find('&');
        const std::string_view piece = query.substr(0, end);
        const auto [key, value] = split_piece(piece);
        app.logging.info("Parsing Parameter Key-Value Pair '" + from_request(piece) + "'");
        if (key == "format" || key == "series" || key == "volume") {
            if (!value) {
                return reject(app, bad_request, "Parameter '" + std::string(key) + "' Should Have a Value");
            }
            if (key == "format") {
                const auto directory = app.directories.find(std::string(*value));
                if (directory == app.directories.end()) {
                    return reject(app, bad_request, "Assume Valid Format Was Provided");
                }
                file_path.format = directory->second;
                format_given = true;
            } else {
                std::string decoded = percent_decode(*value);
                if (!valid_utf8(decoded)) return reject(app, bad_request, "UTF-8");
                (key == "series" ? file_path.series : file_path.volume) = std::move(decoded);
            }
        } else {
            app.logging.warn("Parameter " + from_request(key) + " is not known and will be ignored");
        }
        if (end == std::string_view::npos) return std::nullopt;
        query.remove_prefix(end + 1);
    }
}

std::optional<Rejection> read_content_type(std::optional<std::string_view> content_type,
                                           FilePath& file_path, App& app) {
    if (!content_type) {
        return reject(app, unsupported_media_type, "Content Type Should Have Been provided");
    }
    if (!printable_header_text(*content_type)) {
        return reject(app, unsupported_media_type, "Content Type Should Be String");
    }
    for (const auto& accepted : accepted_content_types) {
        if (*content_type == accepted.value) {
            file_path.extension = accepted.extension;
            return std::nullopt;
        }
    }
    const std::string value(*content_type);
    app.logging.error("Invalid Content Type '" + value + "' Provided, Aborting");
    return Rejection{unsupported_media_type, "Invalid Content Type '" + value + "'"};
}

}  // namespace

std::variant<FilePath, Rejection> interpret_request(std::string_view target,
                                                    std::optional<std::string_view> content_type,
                                                    App& app) {
    FilePath file_path;
    const auto question_mark = target.find('?');
    if (question_mark == std::string_view::npos) {
        return reject(app, bad_request, "Query String Should Have Been Provided");
    }
    const std::string_view query = target.substr(question_mark + 1);
    if (static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) >= max_query_pieces) {
        return reject(app, bad_request, "Too Many Query Parameters");
    }
    bool format_given = false;
    if (auto rejection = read_query(query, file_path, format_given, app)) {
        return *std::move(rejection);
    }
    if (auto rejection = read_content_type(content_type, file_path, app)) {
        return *std::move(rejection);
    }
    if (!format_given) {
        return reject(app, bad_request, "Format Should Have Been Provided");
    }
    if (auto rejection = check_folder_name(app, "Series", file_path.series)) return *std::move(rejection);
    if (auto rejection = check_folder_name(app, "Volume", file_path.volume)) return *std::move(rejection);
    if (auto rejection = check_file_name_length(app, file_path)) return *std::move(rejection);
    return file_path;
}

}  // namespace bookdrop
