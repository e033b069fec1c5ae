// ngspice-compatible raw files. The header is ngspice's, in its order:
//   Title, Date, Plotname, Flags (real or complex), No. Variables, No. Points,
//   Variables (one "\t<index>\t<name>\t<type>" line each, the scale first),
// then "Binary:" with little-endian doubles point by point (a complex plot
// stores a real and an imaginary part for every variable, the scale too) or
// "Values:" with one " <point>\t<value>" line and further "\t<value>" lines
// per point. No "Command:" line is ever written: ngspice's reader executes
// those. ngspice reads header lines into 512-byte buffers, so every header
// line is kept well below that.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "host/output/file_io.h"
#include "host/output/results.h"

namespace korvel::sim {

namespace {

// Writes result tables as raw files and reads them back. Writing checks the table, splits a
// complex one into a complex and a real plot where needed, and sends everything through one
// AtomicFile, whose commit reports write errors. Reading loads the file into a string and walks it
// with one Cursor: header lines fill a PlotHeader, and a Values: or Binary: line hands the cursor
// to the matching reader, after which the finished table joins the list. The string views handed
// out along the way point into that string, so it must outlive them.
constexpr size_t kMaxHeaderText = 400;  // bytes of title, plot name, vector name or type

// One header text: control characters become blanks, the text is cut (at a
// UTF-8 character boundary) to kMaxHeaderText bytes.
std::string header_text(const std::string& text) {
    std::string clean;
    clean.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        clean.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
    }
    if (clean.size() > kMaxHeaderText) {
        // clean[cut] is the first byte dropped. While it is a UTF-8 continuation byte the cut
        // moves back, so a three-byte character at 399 to 401 goes as a whole and 399 bytes
        // remain.
        size_t cut = kMaxHeaderText;
        while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xc0) == 0x80) --cut;
        clean.resize(cut);
    }
    return clean;
}

// A name or type must be one token of the variable line: blanks become '_'.
std::string token_text(const std::string& text) {
    std::string token = header_text(text);
    // header_text() has already turned tabs and line ends into blanks, so replacing the blank
    // alone is enough.
    std::replace(token.begin(), token.end(), ' ', '_');
    return token;
}

std::string date_text() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[64];
    // strftime returns 0 when the text does not fit, and the buffer must not be used then.
    if (std::strftime(buffer, sizeof buffer, "%a %b %d %H:%M:%S %Y", &local) == 0) return "unknown";
    return buffer;
}

void put_double(std::string& out, double value) {
    auto bits = std::bit_cast<std::uint64_t>(value);
    if constexpr (std::endian::native == std::endian::big) {
        std::uint64_t swapped = 0;
        // Takes the bytes from the lowest up and pushes each in from the right, which reverses
        // them: 0x0102030405060708 becomes 0x0807060504030201.
        for (int i = 0; i < 8; ++i) swapped = (swapped << 8) | ((bits >> (8 * i)) & 0xff);
        bits = swapped;
    }
    char bytes[8];
    std::memcpy(bytes, &bits, 8);
    out.append(bytes, 8);
}

double get_double(const char* bytes) {
    std::uint64_t bits = 0;
    // Values in the file have no particular alignment, so the bytes are copied instead of being
    // read through a double pointer.
    std::memcpy(&bits, bytes, 8);
    if constexpr (std::endian::native == std::endian::big) {
        std::uint64_t swapped = 0;
        for (int i = 0; i < 8; ++i) swapped = (swapped << 8) | ((bits >> (8 * i)) & 0xff);
        bits = swapped;
    }
    return std::bit_cast<double>(bits);
}

// ---- reading ----

class Cursor {
public:
    // Only a reference is kept: the text must outlive the cursor and stay unchanged while views
    // into it are in use.
    explicit Cursor(const std::string& text) : text_(text) {}

    bool at_end() const { return pos_ >= text_.size(); }
    size_t pos() const { return pos_; }
    size_t remaining() const { return text_.size() - pos_; }
    const char* here() const { return text_.data() + pos_; }
    void advance(size_t n) { pos_ += n; }
    int line() const { return line_; }

    // The next line without its end ("\n" or "\r\n").
    std::string_view next_line() {
        const size_t end = text_.find('\n', pos_);
        const size_t stop = end == std::string::npos ? text_.size() : end;
        std::string_view text(text_.data() + pos_, stop - pos_);
        // A last line without a line end moves the position to the end of the text, so at_end()
        // stops the caller's loop.
        pos_ = end == std::string::npos ? text_.size() : end + 1;
        // line() is therefore the number, from 1, of the line just returned, which is what the
        // error messages quote.
        ++line_;
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        return text;
    }

    void skip_blanks() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            // Line ends skipped between values count too, so that line() keeps up through a block
            // of ASCII values.
            if (c == '\n') ++line_;
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') break;
            ++pos_;
        }
    }

    // A token up to the next blank or (when `stop_at_comma`) comma.
    std::string_view token(bool stop_at_comma) {
        skip_blanks();
        const size_t start = pos_;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') break;
            if (stop_at_comma && c == ',') break;
            ++pos_;
        }
        // The token is empty at the end of the text or right in front of a stopping comma; the
        // value readers report that as an error.
        return std::string_view(text_.data() + start, pos_ - start);
    }

    // Consumes `c` only if it is the next character after blanks, so "1.0 , 2.0" reads like
    // "1.0,2.0". The blanks are consumed even when the answer is false.
    bool take(char c) {
        skip_blanks();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

private:
    const std::string& text_;
    size_t pos_ = 0;
    int line_ = 0;
};

// Ignores ASCII case in `line` only, so `lower_key` must be given in lower case.
bool has_prefix(std::string_view line, std::string_view lower_key) {
    if (line.size() < lower_key.size()) return false;
    for (size_t i = 0; i < lower_key.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_key[i]) return false;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> split_blanks(std::string_view text) {
    std::vector<std::string_view> tokens;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        const size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) tokens.push_back(text.substr(start, i - start));
    }
    return tokens;
}

bool parse_count(std::string_view text, long long& count) {
    text = trim(text);
    if (text.empty()) return false;
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        // Testing the limit of 2^40 after every digit keeps the next multiplication by 10 far from
        // overflow. A sign is no digit, so negative counts are refused above.
        if (value > (1LL << 40)) return false;
    }
    count = value;
    return true;
}

struct PlotHeader {
    ResultTable table;
    // -1 means that the count has not been read yet; read_variables() refuses to start while
    // either count is negative.
    long long variables = -1;
    long long points = -1;
    // Set once the variable list is complete and the columns exist, which both value readers rely
    // on.
    bool have_variables = false;
};

bool read_ascii_values(Cursor& cursor, PlotHeader& plot, const std::string& path, std::string& error) {
    ResultTable& table = plot.table;
    const size_t nvars = table.vectors.size();
    for (long long p = 0; p < plot.points; ++p) {
        const std::string_view index = cursor.token(false);
        long long ignored = 0;
        // The index must be a plain number, but its value is not compared with `p`: points are
        // stored in the order of the file.
        if (index.empty() || !parse_count(index, ignored)) {
            error = path + ": point " + std::to_string(p) + " of " + std::to_string(plot.points) +
                    (index.empty() ? " is missing" : " does not start with its index");
            return false;
        }
        for (size_t v = 0; v < nvars; ++v) {
            double re = 0.0;
            // In a complex table the comma ends the real part: "1.0,2.0" gives "1.0" here, then
            // the comma is taken and "2.0" follows. Without a comma the second token is empty,
            // which parse_double() refuses.
            const std::string_view first = cursor.token(table.complex);
            if (!parse_double(first, re)) {
                error = path + ": point " + std::to_string(p) + ", vector " + table.vectors[v].name + ": bad number '" +
                        std::string(first) + "'";
                return false;
            }
            if (table.complex) {
                const std::string_view second = cursor.take(',') ? cursor.token(false) : std::string_view();
                double im = 0.0;
                if (!parse_double(second, im)) {
                    error = path + ": point " + std::to_string(p) + ", vector " + table.vectors[v].name +
                            ": bad complex value";
                    return false;
                }
                table.imag[v].push_back(im);
            }
            table.real[v].push_back(re);
        }
    }
    // Rest of the last value line.
    while (!cursor.at_end() && *cursor.here() != '\n') cursor.advance(1);
    return true;
}

bool read_binary_values(Cursor& cursor, PlotHeader& plot, const std::string& path, std::string& error) {
    ResultTable& table = plot.table;
    const size_t nvars = table.vectors.size();
    const size_t per_value = table.complex ? 16 : 8;
    const size_t points = static_cast<size_t>(plot.points);
    // Dividing avoids the overflow that points * nvars * per_value could run into. Two complex
    // vectors of 100 points need 3200 bytes; with 3199 left, 3199 / 16 / 2 gives 99 and the plot
    // is refused.
    if (nvars != 0 && cursor.remaining() / per_value / nvars < points) {
        error = path + ": the binary data holds fewer than the " + std::to_string(points) + " points of its header";
        return false;
    }
    for (size_t v = 0; v < nvars; ++v) {
        // Sized only after the check above, so a wrong count in the header cannot ask for memory
        // far beyond the size of the file.
        table.real[v].resize(points);
        if (table.complex) table.imag[v].resize(points);
    }
    // The file goes point by point while the table holds one column per vector, so the loops
    // transpose the data. The check above covers every read here, and get_double() has no bounds
    // check of its own.
    for (size_t p = 0; p < points; ++p) {
        for (size_t v = 0; v < nvars; ++v) {
            table.real[v][p] = get_double(cursor.here());
            cursor.advance(8);
            if (table.complex) {
                table.imag[v][p] = get_double(cursor.here());
                cursor.advance(8);
            }
        }
    }
    return true;
}

bool read_variables(Cursor& cursor, std::string_view first_rest, PlotHeader& plot, const std::string& path,
                    std::string& error) {
    if (plot.variables < 0) {
        error = path + ": Variables: comes before No. Variables:";
        return false;
    }
    if (plot.points < 0) {
        error = path + ": Variables: comes before No. Points:";
        return false;
    }
    ResultTable& table = plot.table;
    std::string_view line = trim(first_rest);
    for (long long i = 0; i < plot.variables; ++i) {
        // The first variable may stand on the Variables: line itself; only when nothing follows
        // the keyword is it fetched from the next line.
        if (i > 0 || line.empty()) {
            if (cursor.at_end()) {
                error = path + ": the file ends inside the variable list";
                return false;
            }
            line = cursor.next_line();
        }
        const auto tokens = split_blanks(line);
        // The tokens are index, name and type, as in "1 v(out) voltage". The index is not checked:
        // the place in the list decides the column.
        if (tokens.size() < 3) {
            error =
                path + ": line " + std::to_string(cursor.line()) + ": bad variable line '" + std::string(line) + "'";
            return false;
        }
        // Further tokens (min=, max=, color=, dims=, ...) are display hints.
        table.vectors.push_back({std::string(tokens[1]), std::string(tokens[2])});
        line = std::string_view();
    }
    const size_t nvars = table.vectors.size();
    // One empty column per vector: the ASCII reader appends to them, the binary reader resizes
    // them.
    table.real.assign(nvars, {});
    table.imag.assign(table.complex ? nvars : 0, {});
    plot.have_variables = true;
    return true;
}

}  // namespace

namespace {

// One plot of the file: the vectors `picked` of the table (the scale first), complex or real.
void write_plot(AtomicFile& file, const ResultTable& table, const std::vector<size_t>& picked, bool complex,
                const std::string& plotname, bool binary) {
    const size_t points = table.points();
    std::string text;
    text += "Title: " + header_text(table.title) + "\n";
    text += "Date: " + date_text() + "\n";
    text += "Plotname: " + header_text(plotname) + "\n";
    text += complex ? "Flags: complex\n" : "Flags: real\n";
    text += "No. Variables: " + std::to_string(picked.size()) + "\n";
    text += "No. Points: " + std::to_string(points) + "\n";
    text += "Variables:\n";
    for (size_t i = 0; i < picked.size(); ++i) {
        const ResultVector& rv = table.vectors[picked[i]];
        const std::string type = rv.type.empty() ? "notype" : token_text(rv.type);
        // The index written is the place in `picked`, not in the table: with {0, 2} picked, vector
        // 2 of the table is listed as 1.
        text.append("\t").append(std::to_string(i)).append("\t").append(token_text(rv.name));
        text.append("\t").append(type).append("\n");
    }
    text += binary ? "Binary:\n" : "Values:\n";
    file.write(text);
    std::string chunk;
    for (size_t p = 0; p < points; ++p) {
        if (!binary) chunk.append(" ").append(std::to_string(p));
        for (size_t v : picked) {
            // `complex` describes the plot and table.complex the table. They differ for the real
            // channels of a complex table, whose imaginary parts are looked up here but not
            // written.
            const double im = table.complex ? table.imag[v][p] : 0.0;
            if (binary) {
                put_double(chunk, table.real[v][p]);
                if (complex) put_double(chunk, im);
                continue;
            }
            chunk += '\t';
            append_e16(chunk, table.real[v][p]);
            // The comma operator puts both steps under the one condition, giving "re,im" without a
            // blank.
            if (complex) chunk += ',', append_e16(chunk, im);
            chunk += '\n';
        }
        if (!binary) chunk += '\n';
        // Hands the text over in pieces of about 64 KiB, so that a long result is not held in
        // memory a second time as a whole.
        if (chunk.size() >= (1 << 16)) {
            file.write(chunk);
            chunk.clear();
        }
    }
    file.write(chunk);
}

}  // namespace

bool write_raw(const std::string& path, const ResultTable& table, bool binary, std::string& error) {
    // write_plot() indexes the columns without checks of its own and relies on this one for their
    // number and length.
    if (!check_table(table, error)) {
        error = path + ": " + error;
        return false;
    }
    AtomicFile file;
    if (!file.open(path, error)) return false;
    // A complex plot holds complex vectors only: the real ones of a complex table (the plug-in's channels
    // of an AC analysis) follow in a real plot of their own over the same scale.
    std::vector<size_t> complex_part{0}, real_part{0};
    // Both lists already hold vector 0, the scale. With frequency, v(out) and a real-only q1.ic in
    // a complex table, complex_part becomes {0, 1} and real_part {0, 2}.
    for (size_t v = 1; v < table.vectors.size(); ++v)
        (table.complex && table.vectors[v].real_only ? real_part : complex_part).push_back(v);
    write_plot(file, table, complex_part, table.complex, table.plotname, binary);
    // A size of 1 means the scale alone, and then there is no second plot.
    if (real_part.size() > 1) write_plot(file, table, real_part, false, table.plotname + " (real channels)", binary);
    // Failed writes surface only here, since write_plot() returns nothing.
    return file.commit(error);
}

bool read_raw_plots(const std::string& path, std::vector<ResultTable>& plots, std::string& error) {
    plots.clear();
    std::string content;
    if (!read_whole_file(path, content, error)) return false;
    Cursor cursor(content);
    // Kept outside the plot header because Title: comes before Plotname:, which starts a fresh
    // header. A later plot without a title of its own takes over the last one.
    std::string title;
    PlotHeader plot;
    bool in_plot = false;
    while (!cursor.at_end()) {
        const std::string_view line = cursor.next_line();
        const auto rest = [&](size_t key) { return trim(line.substr(key)); };
        if (trim(line).empty()) continue;
        if (has_prefix(line, "title:")) {
            title = std::string(rest(6));
        } else if (has_prefix(line, "plotname:")) {
            plot = PlotHeader();
            plot.table.title = title;
            plot.table.plotname = std::string(rest(9));
            in_plot = true;
        } else if (has_prefix(line, "flags:")) {
            for (const auto flag : split_blanks(rest(6))) {
                const std::string lower = to_lower(flag);
                // Other flag words are ignored, and of several known ones the last wins.
                if (lower == "complex") plot.table.complex = true;
                if (lower == "real") plot.table.complex = false;
            }
        } else if (has_prefix(line, "no. variables:")) {
            // At least one variable is required, the scale, whereas a count of zero points is
            // accepted below.
            if (!parse_count(rest(14), plot.variables) || plot.variables < 1) {
                error = path + ": line " + std::to_string(cursor.line()) + ": bad variable count";
                return false;
            }
        } else if (has_prefix(line, "no. points:")) {
            if (!parse_count(rest(11), plot.points)) {
                error = path + ": line " + std::to_string(cursor.line()) + ": bad point count";
                return false;
            }
        } else if (has_prefix(line, "date:") || has_prefix(line, "dimensions:") || has_prefix(line, "option:") ||
                   has_prefix(line, "command:")) {
            // The writer's date, display hints and commands: never executed, not needed.
        } else if (has_prefix(line, "variables:")) {
            if (!in_plot) {
                error = path + ": Variables: before any Plotname:";
                return false;
            }
            plot.table.vectors.clear();
            if (!read_variables(cursor, line.substr(10), plot, path, error)) return false;
        } else if (has_prefix(line, "values:") || has_prefix(line, "binary:")) {
            if (!plot.have_variables) {
                error = path + ": " + std::string(line.substr(0, 7)) + " before the variable list";
                return false;
            }
            // next_line() has consumed the keyword line with its line end and nothing more, so the
            // cursor stands on the first byte of the data.
            const bool ok = has_prefix(line, "binary:") ? read_binary_values(cursor, plot, path, error)
                                                        : read_ascii_values(cursor, plot, path, error);
            if (!ok) return false;
            plots.push_back(std::move(plot.table));
            // A fresh header replaces the moved-from table and clears have_variables, so the next
            // block of values needs a variable list of its own.
            plot = PlotHeader();
            in_plot = false;
        } else {
            error = path + ": line " + std::to_string(cursor.line()) + ": not a raw-file line: '" +
                    std::string(line.substr(0, 80)) + "'";
            return false;
        }
    }
    if (plots.empty()) {
        error = path + ": no plot with values in the file";
        return false;
    }
    return true;
}

bool read_raw(const std::string& path, ResultTable& table, std::string& error) {
    std::vector<ResultTable> plots;
    if (!read_raw_plots(path, plots, error)) return false;
    // The real channels of a complex table are a real plot of their own (see write_raw), after the complex
    // one or, in a file ngspice wrote back, before it: they join the complex table.
    const std::string suffix = " (real channels)";
    auto is_companion = [&](const ResultTable& t) { return !t.complex && t.plotname.ends_with(suffix); };
    size_t first = 0;
    // Starts from the plot after a leading companion. A file with nothing but a companion plot
    // still returns that one.
    if (plots.size() > 1 && is_companion(plots[0])) first = 1;
    table = std::move(plots[first]);
    for (size_t k = 0; k < plots.size() && table.complex; ++k) {
        const ResultTable& more = plots[k];
        // The plot at `first` has been moved from and must be skipped. The names must match in
        // full: "AC Analysis" accepts only "AC Analysis (real channels)".
        if (k == first || !is_companion(more) || more.plotname != table.plotname + suffix) continue;
        if (more.points() != table.points()) continue;
        // Starts at 1 because the companion's vector 0 repeats the scale the table already has.
        for (size_t v = 1; v < more.vectors.size(); ++v) {
            table.vectors.push_back({more.vectors[v].name, more.vectors[v].type, true});
            table.real.push_back(more.real[v]);
            // Zero imaginary parts keep one column per vector in `imag`, which check_table()
            // demands of a complex table when it is written again.
            table.imag.emplace_back(more.points(), 0.0);
        }
        break;
    }
    return true;
}

}  // namespace korvel::sim
