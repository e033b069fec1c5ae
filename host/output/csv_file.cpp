// CSV result files: a header row of lower-case vector names, then one row per
// point with 17 significant digits. A complex table writes its (real) scale
// as one column and every other vector as re(name) and im(name), but for a
// real quantity (the plug-in's channels in AC), which keeps one column.
#include <algorithm>
#include <cstring>

#include "host/output/file_io.h"
#include "host/output/results.h"

namespace korvel::sim {

namespace {

// A header field, quoted when it holds a comma or a quote; control
// characters (line breaks among them) become blanks, so that every row stays
// one line.
void append_field(std::string& out, const std::string& raw_name) {
    // A name with a comma, such as v(a,b), is written as "v(a,b)" in quotes, and a quote inside is
    // doubled. The cast to unsigned keeps bytes from 0x80 up, as in UTF-8 text, from counting as
    // control characters.
    std::string name = raw_name;
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    if (name.find_first_of(",\"") == std::string::npos) {
        out += name;
        return;
    }
    out += '"';
    for (const char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// Splits one CSV line into fields (RFC 4180 quoting; no line breaks inside
// quotes, which write_csv never writes).
bool split_fields(std::string_view line, std::vector<std::string>& fields) {
    // Walks the line with two flags: quoted while inside quotes, was_quoted once this field has
    // had its opening quote. Returns false when the line ends inside quotes.
    fields.clear();
    std::string field;
    size_t i = 0;
    bool quoted = false;
    bool was_quoted = false;
    while (i < line.size()) {
        const char c = line[i];
        if (quoted) {
            if (c == '"') {
                // Two quotes in a row inside a quoted field stand for one; the extra step skips
                // the second so that it does not close the field.
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == '"' && field.empty() && !was_quoted) {
            quoted = true;
            was_quoted = true;
        } else if (c == ',') {
            fields.push_back(std::move(field));
            // A moved-from string has unspecified contents, so it is emptied before the next field
            // is collected.
            field.clear();
            was_quoted = false;
        } else {
            field += c;
        }
        ++i;
    }
    if (quoted) return false;
    // The last field has no comma after it and is added here. An empty line therefore gives one
    // empty field, and "a," gives two.
    fields.push_back(std::move(field));
    return true;
}

std::string trim(const std::string& text) {
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return std::string();
    const size_t end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}

// Matches part(inner) with at least one character inside, in lower case only: "re(v(a))" gives the
// inner name v(a), while "re()" does not match. inner is left alone when there is no match.
bool is_part_name(const std::string& name, const char* part, std::string& inner) {
    const size_t n = std::strlen(part);
    if (name.size() > n + 2 && name.compare(0, n, part) == 0 && name[n] == '(' && name.back() == ')') {
        inner = name.substr(n + 1, name.size() - n - 2);
        return true;
    }
    return false;
}

}  // namespace

bool write_csv(const std::string& path, const ResultTable& table, std::string& error) {
    // Checked before the file is opened, so a rejected table never gets as far as the output path.
    if (!check_table(table, error)) {
        error = path + ": " + error;
        return false;
    }
    AtomicFile file;
    if (!file.open(path, error)) return false;

    const size_t nvars = table.vectors.size();
    const size_t points = table.points();
    std::string text;
    for (size_t v = 0; v < nvars; ++v) {
        if (v > 0) text += ',';
        const std::string name = to_lower(table.vectors[v].name);
        // The row loop below repeats this condition and the two must stay alike: a vector with two
        // header columns needs two numbers in every row, or read_rows rejects the file for its
        // field count.
        if (table.complex && v > 0 && !table.vectors[v].real_only) {
            append_field(text, "re(" + name + ")");
            text += ',';
            append_field(text, "im(" + name + ")");
        } else {
            append_field(text, name);
        }
    }
    text += '\n';
    for (size_t p = 0; p < points; ++p) {
        for (size_t v = 0; v < nvars; ++v) {
            if (v > 0) text += ',';
            append_g17(text, table.real[v][p]);
            if (table.complex && v > 0 && !table.vectors[v].real_only) {
                text += ',';
                append_g17(text, table.imag[v][p]);
            }
        }
        text += '\n';
        // Rows are gathered and handed over in blocks of at least 65536 bytes, so the text of a
        // long table is never held whole. The header goes out with the first block, and the write
        // after the loop takes the rest.
        if (text.size() >= (1 << 16)) {
            file.write(text);
            text.clear();
        }
    }
    file.write(text);
    return file.commit(error);
}

namespace {

// The file's lines without their line ends, trailing empty lines dropped.
std::vector<std::string_view> split_lines(const std::string& content) {
    std::vector<std::string_view> lines;
    for (size_t start = 0; start < content.size();) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string_view line(content.data() + start, end - start);
        // Drops the carriage return of a CRLF line end, which would otherwise stick to the last
        // field.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// What column c of the file feeds: vector column_vector[c], its imaginary part where column_imag[c].
struct Columns {
    std::vector<size_t> vector;
    std::vector<bool> imag;
};

// The table's vectors from the header's names: a table with re(x), im(x) pairs after the scale is complex,
// and its other columns are real quantities.
bool read_header(const std::vector<std::string>& names, const std::string& path, ResultTable& table, Columns& columns,
                 std::string& error) {
    // Works in two passes, because whether the table is complex must be known before the first
    // lone column is marked real. For frequency, re(v(a)), im(v(a)), temp the vectors are
    // frequency, v(a) and temp, columns.vector is 0, 1, 1, 2, and only column 2 is imaginary.
    columns.vector.assign(names.size(), 0);
    columns.imag.assign(names.size(), false);
    std::vector<bool> pair_start(names.size(), false);
    // Starts at 1 because the scale is never half of a pair. The two halves must be neighbours
    // with the same inner name; a lone re(x) stays an ordinary column under its full name.
    for (size_t c = 1; c + 1 < names.size(); ++c) {
        std::string re_inner, im_inner;
        if (is_part_name(names[c], "re", re_inner) && is_part_name(names[c + 1], "im", im_inner) &&
            re_inner == im_inner)
            pair_start[c] = true, ++c;
    }
    table.complex = std::find(pair_start.begin(), pair_start.end(), true) != pair_start.end();
    for (size_t c = 0; c < names.size(); ++c) {
        if (names[c].empty()) {
            error = path + ": line 1: column " + std::to_string(c + 1) + " has no name";
            return false;
        }
        if (pair_start[c]) {
            std::string inner;
            is_part_name(names[c], "re", inner);
            table.vectors.push_back({inner, type_from_name(inner)});
            columns.vector[c] = columns.vector[c + 1] = table.vectors.size() - 1;
            // The increment marks the im column and also steps over it, so that it does not become
            // a vector of its own.
            columns.imag[++c] = true;
            continue;
        }
        table.vectors.push_back({names[c], type_from_name(names[c]), table.complex && c > 0});
        columns.vector[c] = table.vectors.size() - 1;
    }
    return true;
}

// Needs the header line in lines, since size() - 1 would wrap round for an empty vector. Each row
// adds one value to every real column and, in a complex table, one to every imaginary column, so
// all of them keep the same length.
bool read_rows(const std::vector<std::string_view>& lines, const std::vector<std::string>& names,
               const Columns& columns, const std::string& path, ResultTable& table, std::string& error) {
    const size_t nvars = table.vectors.size();
    table.real.assign(nvars, {});
    table.imag.assign(table.complex ? nvars : 0, {});
    for (auto& column : table.real) column.reserve(lines.size() - 1);
    for (auto& column : table.imag) column.reserve(lines.size() - 1);
    std::vector<std::string> fields;
    for (size_t l = 1; l < lines.size(); ++l) {
        if (!split_fields(lines[l], fields) || fields.size() != names.size()) {
            error = path + ": line " + std::to_string(l + 1) + ": " + std::to_string(fields.size()) + " fields for " +
                    std::to_string(names.size()) + " columns";
            return false;
        }
        // The scale and the real quantities have no im column in the file; a zero per row keeps
        // their imaginary parts as long as the others.
        if (table.complex)
            for (size_t v = 0; v < nvars; ++v)
                if (v == 0 || table.vectors[v].real_only) table.imag[v].push_back(0.0);
        for (size_t c = 0; c < fields.size(); ++c) {
            double value = 0.0;
            if (!parse_double(trim(fields[c]), value)) {
                error = path + ": line " + std::to_string(l + 1) + ", column " + names[c] + ": bad number '" +
                        fields[c] + "'";
                return false;
            }
            (columns.imag[c] ? table.imag : table.real)[columns.vector[c]].push_back(value);
        }
    }
    return true;
}

}  // namespace

// The table is reset first and filled in place, so after a false return it may hold part of the
// file. The header must be read before the rows, which use its column map and the complex flag.
bool read_csv(const std::string& path, ResultTable& table, std::string& error) {
    table = ResultTable();
    std::string content;
    if (!read_whole_file(path, content, error)) return false;
    const std::vector<std::string_view> lines = split_lines(content);
    if (lines.empty()) {
        error = path + ": empty file";
        return false;
    }
    std::vector<std::string> names;
    if (!split_fields(lines[0], names)) {
        error = path + ": line 1: unbalanced quotes";
        return false;
    }
    // Trimmed before read_header, so a name of blanks alone counts as missing and padded re( ) and
    // im( ) names still match.
    for (auto& name : names) name = trim(name);
    Columns columns;
    if (!read_header(names, path, table, columns, error)) return false;
    if (!read_rows(lines, names, columns, path, table, error)) return false;
    // The file holds no plot name, so it is inferred. vectors[0] exists because a header line
    // yields at least one field and empty names were refused. The scale's name is tested before
    // the row count, so a transient with a single point stays a transient; otherwise two lines, a
    // header and one row, mean an operating point.
    const std::string scale = to_lower(table.vectors[0].name);
    table.plotname = scale == "time"        ? "Transient Analysis"
                     : scale == "frequency" ? "AC Analysis"
                     : lines.size() == 2    ? "Operating Point"
                                            : "DC transfer characteristic";
    return true;
}

}  // namespace korvel::sim
