// The query string and Content-Type of an upload, with the percent-decoding of its values.
//
// Input: the Content-Type value, a line feed, then the request target; without a line feed the
// whole input is the target and the request has no Content-Type.
//
// An accepted request names a configured directory, the extension its content type calls for, and
// series and volume that are the decoded values of their last occurrence and single folder names,
// so the target path stays inside the kind's directory. A rejection is logged at error level with
// its message. Decoding is undone by percent-encoding: encoding every byte, or only "%", of a
// decoded value and decoding again gives the same bytes.
#include "upload/interpret_request.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/app.hpp"
#include "property.hpp"
#include "upload/percent_decode.hpp"
#include "upload/valid_utf8.hpp"

using namespace bookdrop;
using fuzz::require;

namespace {

std::string encode_all(std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        out += '%';
        out += hex[static_cast<unsigned char>(c) >> 4];
        out += hex[static_cast<unsigned char>(c) & 0xf];
    }
    return out;
}

std::string encode_percent_signs(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        if (c == '%') {
            out += "%25";
        } else {
            out += c;
        }
    }
    return out;
}

void check_decoding(std::string_view encoded) {
    const std::string decoded = percent_decode(encoded);
    require(decoded.size() <= encoded.size(), "decoding never lengthens a value", encoded);
    if (encoded.find('%') == std::string_view::npos) {
        require(decoded == encoded, "a value without \"%\" decodes to itself", encoded);
    }
    require(percent_decode(encode_all(decoded)) == decoded,
            "decoding a fully percent-encoded value gives its bytes", encoded);
    require(percent_decode(encode_percent_signs(decoded)) == decoded,
            "an encoded \"%\" decodes to a literal \"%\"", encoded);
}

struct Piece {
    std::string_view key;
    std::optional<std::string_view> value;
};

std::vector<Piece> pieces_of(std::string_view query) {
    std::vector<Piece> pieces;
    for (;;) {
        const std::size_t end = query.find('&');
        const std::string_view piece = query.substr(0, end);
        const std::size_t equals = piece.find('=');
        if (equals == std::string_view::npos) {
            pieces.push_back({piece, std::nullopt});
        } else {
            const std::string_view rest = piece.substr(equals + 1);
            pieces.push_back({piece.substr(0, equals), rest.substr(0, rest.find('='))});
        }
        if (end == std::string_view::npos) return pieces;
        query.remove_prefix(end + 1);
    }
}

bool single_folder_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::optional<std::string_view> extension_for(std::optional<std::string_view> content_type) {
    if (content_type == "application/epub+zip") return "epub";
    if (content_type == "application/comic+zip") return "cbz";
    if (content_type == "application/pdf") return "pdf";
    return std::nullopt;
}

void check_accepted(const FilePath& file_path, const App& app, std::string_view target,
                    std::optional<std::string_view> content_type) {
    require(std::any_of(app.directories.begin(), app.directories.end(),
                        [&](const auto& entry) { return entry.second == file_path.format; }),
            "format is a configured directory", target);
    require(extension_for(content_type) == file_path.extension,
            "the extension is the one the content type calls for", target);

    const std::vector<Piece> pieces = pieces_of(target.substr(target.find('?') + 1));
    for (const std::string_view key : {"series", "volume"}) {
        const auto last = std::find_if(pieces.rbegin(), pieces.rend(),
                                       [&](const Piece& piece) { return piece.key == key; });
        require(last != pieces.rend() && last->value, "series and volume were given", target);
        const std::string& field = key == "series" ? file_path.series : file_path.volume;
        require(field == percent_decode(*last->value),
                "series and volume are the decoded values of their last occurrence", target);
        require(single_folder_name(field) && valid_utf8(field),
                "series and volume are single UTF-8 folder names", field);
    }
    require(app.logging.lists.at(LogLevel::Error).empty(), "an accepted request logs no error",
            target);
    const std::size_t logged = app.logging.lists.at(LogLevel::Info).size();
    require(logged == std::min<std::size_t>(pieces.size(), app.logging.lengths.at(LogLevel::Info)),
            "every query piece is logged", target);
}

void check_rejected(const Rejection& rejection, const App& app, std::string_view target) {
    require(rejection.status == 400 || rejection.status == 415, "a rejection is a client error",
            target);
    const auto& errors = app.logging.lists.at(LogLevel::Error);
    require(errors.size() == 1, "a rejection logs one error", target);
    const std::string& logged = errors.front().message;
    const std::string_view invalid = "Invalid Content Type '";
    if (rejection.message.starts_with(invalid)) {
        require(logged == "[ERROR] " + rejection.message.substr(0, rejection.message.size() - 1) +
                              "' Provided, Aborting",
                "an invalid content type is logged with its value", logged);
    } else {
        require(logged == "[ERROR] " + rejection.message, "a rejection logs its message", logged);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::optional<std::string_view> content_type;
    std::string_view target = input;
    if (const std::size_t line_end = input.find('\n'); line_end != std::string_view::npos) {
        content_type = input.substr(0, line_end);
        target = input.substr(line_end + 1);
    }

    App app;
    app.directories = {
        {"Novel", "/library/novels"}, {"Manga", "/library/manga"}, {"Hentai", "/library/hentai"}};
    auto interpreted = interpret_request(target, content_type, app);
    if (const auto* file_path = std::get_if<FilePath>(&interpreted)) {
        check_accepted(*file_path, app, target, content_type);
    } else {
        check_rejected(std::get<Rejection>(interpreted), app, target);
    }
    if (const std::size_t question_mark = target.find('?');
        question_mark != std::string_view::npos) {
        for (const Piece& piece : pieces_of(target.substr(question_mark + 1))) {
            if (piece.value) check_decoding(*piece.value);
        }
    }
    return 0;
}
