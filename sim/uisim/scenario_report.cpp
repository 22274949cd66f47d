// SPDX-License-Identifier: GPL-2.0-only
// The reports of a scenario run: a JUnit XML file for CI systems (each
// scenario a test suite, each step a test case with its protocol records and
// log lines), an HTML page per scenario that shows every step with the frame
// after it and what came during it, and an index of several scenarios.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "uisim/scenario_runner.h"

namespace uisim::scenario {

namespace {

// Text for XML and HTML alike: the markup characters as references, the
// control characters XML cannot carry as \xHH.
std::string escaped(const std::string &text)
{
    // The bytes are read as unsigned, so those from 0x80 up do not fall under the test for control
    // characters, and UTF-8 text passes through whole.
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            // Line feeds and tabs stay as they are; an escape byte, 0x1b, becomes the four
            // characters \x1b.
            if (c < 0x20 && c != '\n' && c != '\t') {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

// Three decimals, rounded: 1.23456 gives "1.235".
std::string seconds_text(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

std::string step_name(const ScenarioRecord &record, size_t index)
{
    const ScenarioStep &step = record.steps[index];
    return "line " + std::to_string(step.line) + ": " + step.source;
}

// A line with its source, as --verbose prints it.
std::string labelled(const OutputLine &line)
{
    // The longest labels have five characters; with the blank and the closing zero byte that makes
    // 7, which fits in 8. A longer label would be cut short.
    char label[8];
    std::snprintf(label, sizeof label, "%-5s ", source_label(line.source));
    return label + line.text + "\n";
}

// Plain text: whoever puts it into XML or HTML has to escape it.
std::string output_text(const std::vector<OutputLine> &lines)
{
    std::string text;
    for (const OutputLine &line : lines)
        text += labelled(line);
    return text;
}

// Without the source labels, unlike output_text, and likewise not escaped.
std::string log_text(const ScenarioRecord &record)
{
    std::string text;
    for (const OutputLine &line : record.log_tail)
        text += line.text + "\n";
    return text;
}

bool failed(const ScenarioRecord &record) { return !record.passed(); }

// The lines, each marked with its source for the page's filter.
std::string output_html(const std::vector<OutputLine> &lines)
{
    // The class is the source's label, which filter_css uses in its selectors. The line feed that
    // labelled() adds lies inside the span, so a hidden line leaves no empty one behind.
    std::string html;
    for (const OutputLine &line : lines)
        html += std::string("<span class=\"") + source_label(line.source) + "\">" + escaped(labelled(line)) +
                "</span>";
    return html;
}

// A checkbox for each source; CSS alone hides the lines of those unticked.
std::string filter_html()
{
    // The two arrays go together by position, and the loop takes its length from the first. A new
    // source needs an entry in both and in the list in filter_css.
    static const Source sources[] = {Source::tap, Source::log, Source::trace, Source::program, Source::uisim};
    static const char *const names[] = {"protocol records", "server log", "server trace", "programs",
                                        "uisim"};
    std::string html = "<p class=\"filter\">Show: ";
    for (size_t i = 0; i < std::size(sources); ++i) {
        // The id has to match the "#show-" selectors of filter_css; the label element uses it too,
        // so that a click on the text ticks the box.
        const std::string id = std::string("show-") + source_label(sources[i]);
        html += "<input type=\"checkbox\" id=\"" + id + "\" checked><label for=\"" + id + "\">" + names[i] +
                "</label> ";
    }
    return html + "</p>\n";
}

std::string filter_css()
{
    // One rule for each source, which takes effect while its box is not ticked. :has lets the
    // state of a checkbox reach the output anywhere in the body; a browser that does not know it
    // ignores the rule and goes on showing the lines.
    std::string css;
    for (Source source : {Source::tap, Source::log, Source::trace, Source::program, Source::uisim}) {
        const std::string label = source_label(source);
        css +=
            "body:has(#show-" + label + ":not(:checked)) pre.output span." + label + " { display: none; }\n";
    }
    // The colours name the classes by hand, so they must follow source_label: lines of
    // Source::program have the class "prog".
    return css + "pre.output span.tap { color: #258; }\npre.output span.log { color: #333; }\n"
                 "pre.output span.trace { color: #777; }\npre.output span.prog { color: #252; }\n"
                 "pre.output span.uisim { color: #853; }\n";
}

// The stream buffers, so a full disk may show only at the flush; the state is read after it. A
// file that could not be opened gives false in the same way. The folder must exist.
bool write_file(const fs::path &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out.flush());
}

// One scenario's test suite: a case for each step, or one "start" case
// when no step ran.
std::string suite_xml(const ScenarioRecord &record)
{
    const size_t steps = record.steps.size();
    const std::string file = escaped(record.file);
    std::ostringstream xml;
    // A run ends at its first failed step, which is the last one in results. With 5 steps and the
    // third failing, results holds 3, so the suite has 5 tests, 1 failure and 2 skipped. A
    // scenario that did not start counts as 1 test with none skipped.
    xml << "<testsuite name=\"" << file << "\" tests=\"" << (record.start_error.empty() ? steps : 1)
        << "\" failures=\"" << (failed(record) ? 1 : 0) << "\" errors=\"0\" skipped=\""
        << (record.start_error.empty() ? steps - record.results.size() : 0) << "\" time=\""
        << seconds_text(record.seconds) << "\">\n";
    if (!record.start_error.empty()) {
        xml << "<testcase classname=\"" << file << "\" name=\"start\" time=\"0\">\n"
            << "<failure message=\"" << escaped(record.start_error) << "\"/>\n"
            << "<system-out>" << escaped(log_text(record)) << "</system-out>\n</testcase>\n";
    }
    // The start error is tested again here, so the steps of a scenario that did not start are not
    // listed beside its "start" case.
    for (size_t i = 0; record.start_error.empty() && i < steps; ++i) {
        // results runs parallel to steps but may be shorter; null marks a step that was not
        // reached.
        const StepResult *result = i < record.results.size() ? &record.results[i] : nullptr;
        xml << "<testcase classname=\"" << file << "\" name=\"" << escaped(step_name(record, i))
            << "\" time=\"" << seconds_text(result ? result->seconds : 0) << "\">";
        if (!result) {
            xml << "<skipped message=\"an earlier step failed\"/></testcase>\n";
            continue;
        }
        // The error is given twice because an XML reader turns line ends in an attribute into
        // blanks, while the text of the element keeps them.
        if (!result->passed)
            xml << "\n<failure message=\"" << escaped(result->error) << "\">" << escaped(result->error)
                << "</failure>";
        std::string out = output_text(result->output);
        // The log lines are those kept at the end of the scenario, and may repeat lines of the
        // step's own output.
        if (!result->passed)
            out += "the last log lines:\n" + log_text(record);
        if (!out.empty())
            xml << "\n<system-out>" << escaped(out) << "</system-out>\n";
        xml << "</testcase>\n";
    }
    xml << "</testsuite>\n";
    return xml.str();
}

}  // namespace

bool write_junit(const std::string &path, const std::vector<ScenarioRecord> &records)
{
    // The totals follow the same rule as suite_xml and have to agree with its counts: a scenario
    // of 5 steps and one that did not start make 6 tests. Failures are counted by scenario.
    size_t tests = 0, failures = 0;
    double seconds = 0;
    for (const ScenarioRecord &record : records) {
        tests += record.start_error.empty() ? record.steps.size() : 1;
        failures += failed(record) ? 1 : 0;
        seconds += record.seconds;
    }
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<testsuites tests=\"" << tests << "\" failures=\"" << failures << "\" time=\""
        << seconds_text(seconds) << "\">\n";
    for (const ScenarioRecord &record : records)
        xml << suite_xml(record);
    xml << "</testsuites>\n";
    return write_file(path, xml.str());
}

namespace {

// Both arguments go in as they are, so a title with text from outside must be escaped by the
// caller. The title is used twice, as the page's title and as its heading.
std::string page_head(const std::string &title, const std::string &css)
{
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
           "</title>\n<style>\nbody { font-family: sans-serif; margin: 1em; }\n" + css +
           "</style>\n</head>\n<body>\n<h1>" + title + "</h1>\n";
}

// The word is shown to the reader and is also the class of a row in the index, where the style for
// tr.failed depends on it.
const char *outcome(const ScenarioRecord &record) { return failed(record) ? "failed" : "passed"; }

// The plural just adds an s: "0 lines", "1 line", "2 lines".
std::string count_text(size_t n, const std::string &thing)
{
    return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

// What came during a step, folded unless the step failed: "3 protocol
// records, 2 lines".
std::string step_output_html(const StepResult &result)
{
    if (result.output.empty())
        return {};
    // Protocol records are the lines from Source::tap; the rest of the output is counted as plain
    // lines, whatever its source.
    const auto records =
        static_cast<size_t>(std::count_if(result.output.begin(), result.output.end(),
                                          [](const OutputLine &line) { return line.source == Source::tap; }));
    return std::string(result.passed ? "<details>" : "<details open>") + "<summary>" +
           count_text(records, "protocol record") + ", " +
           count_text(result.output.size() - records, "line") + "</summary>\n<pre class=\"output\">" +
           output_html(result.output) + "</pre></details>\n";
}

}  // namespace

bool write_html_report(const fs::path &dir, const ScenarioRecord &record)
{
    // The page refers to its pictures by file name alone, so dir must be the folder that holds
    // them, where report_frame and report_pictures put them. The folder is not created here; if it
    // is missing, the result is false.
    std::ostringstream html;
    html << page_head(escaped(record.file) + ": " + outcome(record),
                      ".strip { display: flex; flex-wrap: wrap; gap: 12px; }\n"
                      ".step { border: 2px solid #8a8; padding: 6px; width: 340px; }\n"
                      ".step.failed { border-color: #d33; }\n"
                      ".step.skipped { border-color: #bbb; color: #888; }\n"
                      "code { display: block; white-space: pre-wrap; word-break: break-all; }\n"
                      "pre.output { white-space: pre-wrap; word-break: break-all; font-size: 11px; }\n"
                      "img { image-rendering: pixelated; width: 320px; height: 256px; display: block; "
                      "margin-top: 4px; }\n"
                      ".pictures img { width: 160px; height: 128px; display: inline-block; }\n" +
                          filter_css())
         << filter_html();
    if (!record.start_error.empty())
        html << "<p class=\"error\">The scenario did not start: " << escaped(record.start_error) << "</p>\n";
    html << "<div class=\"strip\">\n";
    for (size_t i = 0; i < record.steps.size(); ++i) {
        const StepResult *result = i < record.results.size() ? &record.results[i] : nullptr;
        // The word is both the text shown and the CSS class. A passed step has no rule of its own
        // and keeps the green border of .step.
        const char *state = !result ? "skipped" : result->passed ? "passed" : "failed";
        html << "<div class=\"step " << state << "\" id=\"step-" << i + 1 << "\">\n<b>" << i + 1 << ". "
             << state << "</b> <code>" << escaped(step_name(record, i)) << "</code>\n";
        if (result && !result->passed)
            html << "<p>" << escaped(result->error) << "</p>\n";
        // The path is empty when the frame could not be written as a PNG. An unchanged frame keeps
        // its earlier file, so several steps may show the same picture.
        if (result && !result->frame.empty())
            html << "<img src=\"" << escaped(result->frame.filename().string())
                 << "\" alt=\"the frame after step " << i + 1 << "\">\n";
        // The caption relies on the order in which report_pictures copies the files.
        if (result && !result->pictures.empty()) {
            html << "<div class=\"pictures\">expected, seen, differences:<br>";
            for (const fs::path &picture : result->pictures)
                html << "<img src=\"" << escaped(picture.filename().string()) << "\" alt=\""
                     << escaped(picture.filename().string()) << "\">";
            html << "</div>\n";
        }
        if (result)
            html << step_output_html(*result);
        html << "</div>\n";
    }
    html << "</div>\n";
    // This block has the class "output" and the same spans as the steps, so the checkboxes at the
    // top filter it too.
    if (failed(record))
        html << "<h2>The last log lines</h2>\n<pre class=\"output\">" << output_html(record.log_tail)
             << "</pre>\n";
    html << "</body>\n</html>\n";
    return write_file(dir / "index.html", html.str());
}

bool write_html_index(const fs::path &dir, const std::vector<ScenarioRecord> &records)
{
    const auto failures = std::count_if(records.begin(), records.end(), failed);
    std::ostringstream html;
    // The red style goes by position: the second cell of a row is the outcome, and a new column
    // before it would take over the colour.
    html << page_head(std::to_string(records.size()) + " scenarios: " + std::to_string(failures) + " failed",
                      "td, th { padding: 2px 8px; text-align: left; vertical-align: top; }\n"
                      "tr.failed td:nth-child(2) { color: #d33; font-weight: bold; }\n")
         << "<table>\n<tr><th>scenario</th><th>outcome</th><th>steps "
            "run</th><th>seconds</th><th>failure</th></tr>\n";
    for (const ScenarioRecord &record : records) {
        // The start error comes first because results is then empty, and back() needs an element.
        // Otherwise the last result is the failed step, since the run stops there.
        const std::string why = !record.start_error.empty() ? record.start_error
                                : failed(record)            ? record.results.back().error
                                                            : std::string();
        // The link is the last part of the report's path, so out/a becomes a/index.html, and the
        // report folders must lie directly in dir. The steps run include the failed one: a failure
        // at the third of 5 shows "3 of 5".
        html << "<tr class=\"" << outcome(record) << "\"><td><a href=\""
             << escaped(record.report.filename().string()) << "/index.html\">" << escaped(record.file)
             << "</a></td><td>" << outcome(record) << "</td><td>" << record.results.size() << " of "
             << record.steps.size() << "</td><td>" << seconds_text(record.seconds) << "</td><td>"
             << escaped(why) << "</td></tr>\n";
    }
    html << "</table>\n</body>\n</html>\n";
    return write_file(dir / "index.html", html.str());
}

}  // namespace uisim::scenario
