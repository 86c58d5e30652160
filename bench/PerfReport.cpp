/*
 * Turns the JSON output of Google Benchmark programs into one Markdown report. WriteReport parses
 * the outputs into Program values, takes the machine details from the first, and starts writing
 * once all have parsed, so a BadOutput exception leaves no partial text. Parse sorts entries into
 * complexity fits and single runs; PairRows then sets ours and peer side by side by name, while
 * WriteModel picks out runs by the counters they carry. Table rows hold pointers into
 * Program::m_runs, so that vector must not change once writing has begun. A time missing from an
 * entry travels as NaN and comes out as a dash.
 */
#include "PerfReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <sstream>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

namespace PerfReport
{
    namespace
    {
        // Goals stated beside the benchmarks; a pair without one shows "-".
        struct Goal
        {
            // Compared for equality with the part of the name before "/ours" or "/peer", so it
            // must match that part exactly.
            const char* m_measure;
            // Printed as it stands in the goal column; the ratio is not tested against it.
            const char* m_text;
        };
        const Goal c_goals[] = {
            // Crc32Bench: the register conversion around zlib should cost
            // nothing measurable.
            {"Crc32", "ratio <= 1"},
        };

        const char* const c_noGoal = "-";
        // Also quoted in the introduction that WriteReport prints, so the table and its
        // explanation keep the same wording.
        const char* const c_noPeer = "no peer in this run";
        const char* const c_noOurs = "not in this run";
        const char* const c_complexityGoal = "time per item flat: fit N or below";

        // The members of a run object that are not counters.
        const char* const c_runKeys[] = {
            "name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
            "repetition_index", "threads", "aggregate_name", "aggregate_unit", "error_occurred", "error_message",
            "iterations", "real_time", "cpu_time", "time_unit", "cpu_coefficient", "real_coefficient", "big_o", "rms",
            "allocs_per_iter", "max_bytes_used", "label",
        };
        // Rates that only restate the time per iteration.
        const char* const c_rateCounters[] = {"bytes_per_second", "items_per_second"};

        using Counters = std::map<std::string, double>;

        // One single run of a benchmark. A failed run is kept, with m_error set, so that the
        // tables can show the failure instead of dropping the row.
        struct Run
        {
            // The full name with its slashes; pairing, the choice of clock and the shown arguments
            // are all worked out from its segments.
            std::string m_name;
            std::string m_error; // empty: the run went through
            double m_time = 0;   // per iteration, in m_unit
            std::string m_unit;
            // Numeric members of the entry that are not in c_runKeys. Their names also decide
            // whether the run belongs to a model table.
            Counters m_counters;

            bool Has(const char* counter) const { return m_counters.count(counter) != 0; }
            // Throws std::out_of_range when the counter is absent, so call it after Has or on a
            // run that one of the Is... tests below has accepted.
            double At(const char* counter) const { return m_counters.at(counter); }
        };

        // One complexity fit, put together from two entries of the output: the "_BigO" one gives
        // curve, coefficient and unit, the "_RMS" one the error.
        struct Fit
        {
            std::string m_family;
            std::string m_bigO;
            double m_coefficient = 0;
            std::string m_unit;
            // A fraction, shown as a percentage. It stays NaN, and prints as a dash, if no "_RMS"
            // entry turns up.
            double m_rms = NAN;
        };

        // What one benchmark program reported. PairRow and the lists in WriteModel point into
        // m_runs, so a Program must outlive them and must not be moved into a growing vector
        // meanwhile.
        struct Program
        {
            std::string m_name;
            std::vector<Run> m_runs; // iteration runs in output order
            std::vector<Fit> m_fits;
        };

        // Facts about the host from the "context" object. Empty strings and zeros stand for
        // members that were missing; WriteHead words its lines accordingly.
        struct Machine
        {
            std::string m_date;
            std::string m_cpuModel;
            std::string m_cpusUsed;
            long m_cpus = 0;
            long m_mhz = 0;
            std::string m_libraryBuildType;
        };

        // ---- reading

        const rapidjson::Value* Member(const rapidjson::Value& object, const char* key)
        {
            // FindMember asserts on a value that is not an object, so the type is tested first.
            // This also lets Parse look up members of a root of another type and get null back.
            if (!object.IsObject())
                return nullptr;
            const auto it = object.FindMember(key);
            return it == object.MemberEnd() ? nullptr : &it->value;
        }

        // A missing member and one of another type both give an empty string, so callers need a
        // single test. The result is a copy and outlives the document.
        std::string String(const rapidjson::Value& object, const char* key)
        {
            const rapidjson::Value* v = Member(object, key);
            return v != nullptr && v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : std::string();
        }

        // NaN stands for a missing or non-numeric member; Figure, Count and Ratio turn it into a
        // dash, and Whole into 0.
        double Number(const rapidjson::Value& object, const char* key)
        {
            const rapidjson::Value* v = Member(object, key);
            return v != nullptr && v->IsNumber() ? v->GetDouble() : NAN;
        }

        // The result of lround is unspecified for NaN and infinity, hence the test first. A
        // missing clock rate becomes 0 this way, which WriteHead takes as a sign to leave it out.
        long Whole(double v) { return std::isfinite(v) ? std::lround(v) : 0; }

        bool EndsWith(const std::string& s, const std::string& end)
        {
            // The size test comes first because the subtraction is unsigned and would wrap for a
            // string shorter than the ending.
            return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
        }

        std::vector<std::string> Segments(const std::string& name)
        {
            // "Crc32/ours/1024" gives "Crc32", "ours", "1024". An empty name gives no parts, and a
            // slash at the end adds no empty part.
            std::vector<std::string> parts;
            std::istringstream in(name);
            for (std::string part; std::getline(in, part, '/');)
                parts.push_back(part);
            return parts;
        }

        // Real time where the benchmark measures it (UseRealTime,
        // UseManualTime), CPU time otherwise.
        bool MeasuresRealTime(const std::string& name)
        {
            // Whole segments are compared, not substrings, so a benchmark that merely has
            // "real_time" inside a longer word is still read by its CPU time.
            const std::vector<std::string> parts = Segments(name);
            return std::any_of(parts.begin(), parts.end(),
                               [](const std::string& p) { return p == "real_time" || p == "manual_time"; });
        }

        // User counters sit in the entry beside the library's own members, without a marker, so
        // they are found by exclusion: a numeric member not listed in c_runKeys counts as one. A
        // new fixed member has to be added to that list or it will show up as a counter. The
        // argument must be an object, which Parse has checked.
        Counters ReadCounters(const rapidjson::Value& run)
        {
            Counters counters;
            for (auto it = run.MemberBegin(); it != run.MemberEnd(); ++it)
            {
                const std::string key(it->name.GetString(), it->name.GetStringLength());
                const bool fixed = std::find(std::begin(c_runKeys), std::end(c_runKeys), key) != std::end(c_runKeys);
                if (!fixed && it->value.IsNumber())
                    counters[key] = it->value.GetDouble();
            }
            return counters;
        }

        // Finds the fit of a family or adds an empty one, so the "_BigO" and "_RMS" entries may
        // come in either order. The reference is good until the next call, because adding a fit
        // can move the vector's storage.
        Fit& FitOf(Program& program, const std::string& family)
        {
            for (Fit& fit : program.m_fits)
            {
                if (fit.m_family == family)
                    return fit;
            }
            program.m_fits.push_back(Fit());
            program.m_fits.back().m_family = family;
            return program.m_fits.back();
        }

        // Reads one program's output; machine may be null when the host details are not wanted.
        // Throws BadOutput, with the program's name in front, if the text or its outline is not as
        // expected.
        Program Parse(const ProgramOutput& output, Machine* machine)
        {
            // Lives for this call alone; what the Program keeps is copied into its own strings and
            // numbers.
            rapidjson::Document doc;
            // Google Benchmark writes NaN and Infinity bare.
            doc.Parse<rapidjson::kParseNanAndInfFlag>(output.m_json.c_str());
            // The offset in the message counts from the start of this program's output.
            if (doc.HasParseError())
                throw BadOutput(output.m_program + ": not JSON (" + rapidjson::GetParseError_En(doc.GetParseError()) +
                                " at offset " + std::to_string(doc.GetErrorOffset()) + ")");
            // Both lookups give null if the root is not an object, so that case ends in the same
            // message as a missing member.
            const rapidjson::Value* context = Member(doc, "context");
            const rapidjson::Value* benchmarks = Member(doc, "benchmarks");
            if (context == nullptr || !context->IsObject() || benchmarks == nullptr || !benchmarks->IsArray())
                throw BadOutput(output.m_program + ": no \"context\" object and \"benchmarks\" array");
            if (machine != nullptr)
            {
                machine->m_date = String(*context, "date");
                machine->m_cpuModel = String(*context, "cpu_model");
                machine->m_cpusUsed = String(*context, "cpus_used");
                machine->m_cpus = Whole(Number(*context, "num_cpus"));
                machine->m_mhz = Whole(Number(*context, "mhz_per_cpu"));
                machine->m_libraryBuildType = String(*context, "library_build_type");
            }

            Program program;
            program.m_name = output.m_program;
            for (const rapidjson::Value& entry : benchmarks->GetArray())
            {
                // Empty for an entry that is not an object too, so the test below covers both
                // cases before any further member is read.
                const std::string name = String(entry, "name");
                if (!entry.IsObject() || name.empty())
                    throw BadOutput(output.m_program + ": a benchmark without a name");
                // Fits are picked out before the aggregate test further down, since the library
                // marks these entries as aggregates as well and they would be skipped there.
                // Member and suffix are both required, so a benchmark whose own name ends in
                // "_BigO" is not taken for a fit.
                if (Member(entry, "big_o") != nullptr && EndsWith(name, "_BigO"))
                {
                    // Five is the length of "_BigO": "Parse_BigO" belongs to the family "Parse".
                    Fit& fit = FitOf(program, name.substr(0, name.size() - 5));
                    fit.m_bigO = String(entry, "big_o");
                    fit.m_coefficient = Number(entry, "cpu_coefficient");
                    fit.m_unit = String(entry, "time_unit");
                    continue;
                }
                if (Member(entry, "rms") != nullptr && EndsWith(name, "_RMS"))
                {
                    // Four is the length of "_RMS", which leaves the same family name as above, so
                    // both entries land in one Fit.
                    FitOf(program, name.substr(0, name.size() - 4)).m_rms = Number(entry, "rms");
                    continue;
                }
                // Repetitions' mean, median and deviation: the report reads single runs.
                if (String(entry, "run_type") == "aggregate")
                    continue;
                Run run;
                run.m_name = name;
                const rapidjson::Value* error = Member(entry, "error_occurred");
                if (error != nullptr && error->IsBool() && error->GetBool())
                {
                    run.m_error = String(entry, "error_message");
                    // An empty m_error means success, so a failure without a message needs some
                    // text or the run would pass as a good one.
                    if (run.m_error.empty())
                        run.m_error = "failed";
                }
                // The choice follows the name, so both sides of a pair must measure the same clock
                // for their ratio to mean anything. A missing time becomes NaN.
                run.m_time = Number(entry, MeasuresRealTime(name) ? "real_time" : "cpu_time");
                run.m_unit = String(entry, "time_unit");
                run.m_counters = ReadCounters(entry);
                program.m_runs.push_back(run);
            }
            // A fit's own runs are reported by the fit.
            for (const Fit& fit : program.m_fits)
            {
                // Done after the loop, when all the fits are known. The slash ends the family
                // name: the fit "Parse" takes away "Parse/64" but leaves "ParseFast/64".
                const std::string prefix = fit.m_family + "/";
                // rfind with position 0 tests for a prefix without searching the rest of the name.
                // Erasing here is fine because nothing points into m_runs yet.
                program.m_runs.erase(std::remove_if(program.m_runs.begin(), program.m_runs.end(),
                                                    [&prefix](const Run& r) { return r.m_name.rfind(prefix, 0) == 0; }),
                                     program.m_runs.end());
            }
            return program;
        }

        // ---- writing

        // Three significant digits, no exponent.
        std::string Figure(double v)
        {
            if (!std::isfinite(v))
                return "-";
            // Zero has no logarithm, so it must be caught before the magnitude is taken.
            if (v == 0)
                return "0";
            // The power of ten of the first digit sets the decimals: 0.01234 has magnitude -2, so
            // 4 decimals and "0.0123"; 12.34 has magnitude 1, so 1 decimal and "12.3". From 100 up
            // there are no decimals and the whole part is printed in full, so 1234 stays "1234".
            const int magnitude = static_cast<int>(std::floor(std::log10(std::fabs(v))));
            char text[64];
            std::snprintf(text, sizeof text, "%.*f", std::max(0, 2 - magnitude), v);
            return text;
        }

        std::string Count(double v)
        {
            // For counters that are whole by nature; a fraction is rounded away.
            if (!std::isfinite(v))
                return "-";
            char text[32];
            std::snprintf(text, sizeof text, "%.0f", v);
            return text;
        }

        std::string Ratio(double v)
        {
            // Also catches a division by zero in the caller, which gives infinity or NaN.
            if (!std::isfinite(v))
                return "-";
            char text[32];
            std::snprintf(text, sizeof text, "%.2f", v);
            return text;
        }

        // Makes free text fit for one Markdown table cell. Names and error messages come from the
        // benchmarks and may hold characters that break the table.
        std::string Cell(const std::string& text)
        {
            std::string out;
            for (const char c : text)
            {
                // A bare bar would start a new column, so "a|b" is written with a backslash before
                // the bar.
                if (c == '|')
                    out += '\\';
                // A line break would end the table row in the middle, so it becomes a space.
                out += c == '\n' ? ' ' : c;
            }
            return out;
        }

        std::string ErrorCell(const Run& run) { return Cell("error: " + run.m_error); }

        std::string TimeCell(const Run& run)
        {
            // The unit is printed as the benchmark gave it; nothing is converted.
            return run.m_error.empty() ? Figure(run.m_time) + " " + run.m_unit : ErrorCell(run);
        }

        // A name's arguments as shown: without the decorations that both sides
        // of a pair share by construction (fixed iterations, the time measured).
        std::string ShownArgs(const std::string& args)
        {
            // "1024/iterations:5/real_time" is shown as "1024". This affects display alone:
            // PairRows matches on the full arguments.
            std::string shown;
            for (const std::string& part : Segments(args))
            {
                if (part == "real_time" || part == "manual_time" || part.rfind("iterations:", 0) == 0)
                    continue;
                shown += (shown.empty() ? "" : "/") + part;
            }
            // An empty result means that there were no arguments or nothing but decorations.
            return shown.empty() ? "-" : shown;
        }

        std::string GoalOf(const std::string& measure)
        {
            for (const Goal& goal : c_goals)
            {
                if (measure == goal.m_measure)
                    return goal.m_text;
            }
            return c_noGoal;
        }

        // "<Measure>/<side>/<args>" or "<Measure>/<side>".
        bool SplitSide(const std::string& name, const std::string& side, std::string& measure, std::string& args)
        {
            // The search goes on past a marker that is only the start of a longer segment: in
            // "Copy/oursFast/ours/8" the first hit is followed by "F" and is passed over, the
            // second gives the measure "Copy/oursFast" and the arguments "8".
            const std::string marker = "/" + side;
            for (std::size_t at = name.find(marker); at != std::string::npos; at = name.find(marker, at + 1))
            {
                const std::size_t end = at + marker.size();
                // The measure must not be empty, and the side must fill its whole segment, up to a
                // slash or the end of the name.
                if (at != 0 && (end == name.size() || name[end] == '/'))
                {
                    // Written on success alone; PairRows relies on this when it tries "peer" with
                    // the same row after "ours" has failed.
                    measure = name.substr(0, at);
                    args = end == name.size() ? std::string() : name.substr(end + 1);
                    return true;
                }
            }
            return false;
        }

        // One table line. The two run pointers are borrowed from the Program and either may be
        // null, when that side is not in the output.
        struct PairRow
        {
            std::string m_measure;
            std::string m_args;
            const Run* m_ours = nullptr;
            const Run* m_peer = nullptr;
            // Tells a run with no side in its name, shown with a dash, from a pair whose peer is
            // absent, shown with c_noPeer.
            bool m_peerless = false; // a measure without a peer by nature
        };

        // Model runs are known by their counters, not by their names. The counters tested here and
        // in the next tests are the ones WriteModel reads with At without asking again, so the two
        // must change together.
        bool IsRoundTrip(const Run& r) { return r.Has("p99_ms") && r.Has("bound_ms"); }
        bool IsBurst(const Run& r) { return r.Has("bytes_per_poll") && r.Has("per_max_write"); }
        bool IsMemory(const Run& r) { return r.Has("plugin_mb") && r.Has("limit_mb"); }
        bool IsPeakMemory(const Run& r) { return r.Has("peak_above_idle_mib") && r.Has("bound_mib"); }
        bool IsStillness(const Run& r)
        {
            return r.Has("longest_still_ms") && r.Has("peer_timeout_ms");
        }
        // Keeps the two kinds of table apart: PairRows skips what this accepts and WriteModel
        // lists it. A failed run that carries none of these counters therefore appears among the
        // pairs, with its error.
        bool IsModelRow(const Run& r)
        {
            return IsRoundTrip(r) || IsBurst(r) || IsMemory(r) || IsPeakMemory(r) || IsStillness(r);
        }

        std::vector<PairRow> PairRows(const Program& program)
        {
            std::vector<PairRow> rows;
            // Maps a pair's key to its position in rows. Positions are kept instead of pointers
            // because rows may move as it grows.
            std::map<std::string, std::size_t> index;
            for (const Run& run : program.m_runs)
            {
                if (IsModelRow(run))
                    continue;
                PairRow row;
                // When the name holds both markers, "ours" is tried first and wins.
                const bool ours = SplitSide(run.m_name, "ours", row.m_measure, row.m_args);
                const bool peer = !ours && SplitSide(run.m_name, "peer", row.m_measure, row.m_args);
                if (!ours && !peer)
                {
                    // Neither side is named, so the whole name is the measure and the run gets a
                    // row of its own, outside the index.
                    row.m_measure = run.m_name;
                    row.m_ours = &run;
                    row.m_peerless = true;
                    rows.push_back(row);
                    continue;
                }
                // The line break keeps the two parts apart, so that "a" with "bc" and "ab" with
                // "c" do not share a key. The arguments are the full ones: "1024/real_time" does
                // not pair with "1024".
                const std::string key = row.m_measure + '\n' + row.m_args;
                const auto found = index.find(key);
                if (found == index.end())
                {
                    // The size before the push is the position that the new row will get. Rows
                    // thus keep the order in which pairs first appear.
                    index[key] = rows.size();
                    rows.push_back(row);
                }
                // A further run with the same side and key, such as a repetition, replaces the
                // earlier one, so the last run is the one shown.
                PairRow& target = rows[index[key]];
                (ours ? target.m_ours : target.m_peer) = &run;
            }
            return rows;
        }

        // Counters that both sides report, beyond the rates.
        std::string SharedCounters(const PairRow& row)
        {
            // With one side absent or failed there is nothing to compare.
            if (row.m_ours == nullptr || row.m_peer == nullptr || !row.m_ours->m_error.empty() ||
                !row.m_peer->m_error.empty())
                return "";
            std::string text;
            for (const auto& [name, value] : row.m_ours->m_counters)
            {
                // Left out because the ratio column already tells the same thing.
                const bool rate = std::find(std::begin(c_rateCounters), std::end(c_rateCounters), name) !=
                                  std::end(c_rateCounters);
                const auto peer = row.m_peer->m_counters.find(name);
                if (rate || peer == row.m_peer->m_counters.end())
                    continue;
                // Ours comes first, as in "allocs 2.00 / 4.00"; the counters follow the map's
                // alphabetical order.
                text += (text.empty() ? "" : "; ") + name + " " + Figure(value) + " / " + Figure(peer->second);
            }
            return text;
        }

        void WritePairs(std::ostream& out, const Program& program, const std::vector<PairRow>& rows)
        {
            // The extra column appears if at least one row has something for it. Heading,
            // separator and rows all test this flag, because the table needs the same number of
            // cells in every line.
            const bool counters =
                std::any_of(rows.begin(), rows.end(), [](const PairRow& r) { return !SharedCounters(r).empty(); });
            out << "\n### " << program.m_name << "\n\n";
            out << "| measure | args | ours | peer | ratio | goal |" << (counters ? " counters (ours / peer) |" : "")
                << "\n";
            out << "|---|---|---|---|---|---|" << (counters ? "---|" : "") << "\n";
            for (const PairRow& row : rows)
            {
                // A row can hold a peer alone, for instance when a filter left our side out.
                std::string ours = row.m_ours != nullptr ? TimeCell(*row.m_ours) : c_noOurs;
                std::string peer = row.m_peer != nullptr ? TimeCell(*row.m_peer) : c_noPeer;
                // Stays a dash unless both sides ran without error, have the same unit and the
                // peer's time is above zero; a NaN peer time fails that last test. 50 ns against
                // 100 ns gives "0.50", while 50 ns against 1 us gives no ratio, as the bare
                // numbers would mislead.
                std::string ratio = "-";
                if (row.m_peerless)
                    peer = "-";
                else if (row.m_ours != nullptr && row.m_peer != nullptr && row.m_ours->m_error.empty() &&
                         row.m_peer->m_error.empty() && row.m_ours->m_unit == row.m_peer->m_unit &&
                         row.m_peer->m_time > 0)
                    ratio = Ratio(row.m_ours->m_time / row.m_peer->m_time);
                out << "| " << Cell(row.m_measure) << " | " << Cell(ShownArgs(row.m_args)) << " | " << ours << " | "
                    << peer << " | " << ratio << " | " << (row.m_peerless ? c_noGoal : GoalOf(row.m_measure)) << " |";
                // Written even when this row's text is empty, to keep the columns aligned.
                if (counters)
                    out << " " << SharedCounters(row) << " |";
                out << "\n";
            }
        }

        void WriteFits(std::ostream& out, const std::vector<Program>& programs)
        {
            out << "\n## Complexity\n\n"
                << "Measured alone, against the benchmark's own goal: the time per item stays flat as the input "
                   "doubles. Fit: Google Benchmark's complexity fit (N where the benchmark asks for it, else the "
                   "best of its curves); coefficient: CPU time per N; RMS: the fit's normalised root mean square "
                   "error.\n\n";
            out << "| program | measure | fit | coefficient | RMS | goal |\n";
            out << "|---|---|---|---|---|---|\n";
            for (const Program& program : programs)
            {
                for (const Fit& fit : program.m_fits)
                {
                    // The library reports a fraction: 0.05 is shown as "5.00 %".
                    const std::string rms = std::isfinite(fit.m_rms) ? Figure(fit.m_rms * 100) + " %" : "-";
                    out << "| " << Cell(program.m_name) << " | " << Cell(fit.m_family) << " | " << Cell(fit.m_bigO)
                        << " | " << Figure(fit.m_coefficient) << " " << fit.m_unit << " | " << rms << " | "
                        << c_complexityGoal << " |\n";
                }
            }
        }

        // Model runs have no measure and side to split off, so the full name is shown, less its
        // decorations: "Relay/8/iterations:1/manual_time" becomes "Relay/8".
        std::string ModelName(const Run& run) { return Cell(ShownArgs(run.m_name)); }

        // Writes up to five tables for one program, and nothing at all for a program without model
        // runs. A failed run puts its error in the second cell and fills the others, so its cell
        // count must follow any change to the heading.
        void WriteModel(std::ostream& out, const Program& program)
        {
            // The runs are sorted into lists first, so that a section with no rows gets no
            // heading.
            std::vector<const Run*> trips;
            std::vector<const Run*> bursts;
            std::vector<const Run*> memory;
            std::vector<const Run*> peaks;
            std::vector<const Run*> stillness;
            for (const Run& run : program.m_runs)
            {
                // The first test that holds decides, so a run with the counters of two kinds is
                // listed once, in the earlier section.
                if (IsRoundTrip(run))
                    trips.push_back(&run);
                else if (IsBurst(run))
                    bursts.push_back(&run);
                else if (IsMemory(run))
                    memory.push_back(&run);
                else if (IsPeakMemory(run))
                    peaks.push_back(&run);
                else if (IsStillness(run))
                    stillness.push_back(&run);
            }
            if (trips.empty() && bursts.empty() && memory.empty() && peaks.empty() && stillness.empty())
                return;
            out << "\n## " << program.m_name << ": the relay against its model\n";
            if (!trips.empty())
            {
                out << "\n### Round trip against the bound 3 x 50 ms + n x P\n\n"
                    << "n: the channel writes of one session packet (1400 bytes at most each); P: the client's poll "
                       "period (period_ms). Goal: p99 / bound <= 1.\n\n";
                out << "| run | n | p50 ms | p99 ms | bound ms | p99 / bound |\n";
                out << "|---|---|---|---|---|---|\n";
                for (const Run* r : trips)
                {
                    out << "| " << ModelName(*r) << " | ";
                    if (!r->m_error.empty())
                    {
                        out << ErrorCell(*r) << " | - | - | - | - |\n";
                        continue;
                    }
                    // This counter is not part of the IsRoundTrip test, so it may be missing and
                    // is asked for first.
                    const std::string n = r->Has("writes") ? Count(r->At("writes")) : "-";
                    // A p99 of 120 ms against a bound of 160 ms gives "0.75", within the goal. A
                    // bound of zero gives a dash.
                    out << n << " | " << Figure(r->At("p50_ms")) << " | " << Figure(r->At("p99_ms")) << " | "
                        << Figure(r->At("bound_ms")) << " | " << Ratio(r->At("p99_ms") / r->At("bound_ms")) << " |\n";
                }
            }
            if (!bursts.empty())
            {
                out << "\n### Outbound burst: bytes the channel takes per poll\n\n"
                    << "Against the maximum channel write per poll, beside what the shared memory moves in the same "
                       "time.\n\n";
                out << "| run | bytes per poll | per maximum write | shared-memory bound per poll | session errors |\n";
                out << "|---|---|---|---|---|\n";
                for (const Run* r : bursts)
                {
                    out << "| " << ModelName(*r) << " | ";
                    if (!r->m_error.empty())
                    {
                        out << ErrorCell(*r) << " | - | - | - |\n";
                        continue;
                    }
                    // Both of these are optional: IsBurst does not ask for them.
                    const std::string shm = r->Has("shm_bound_per_poll") ? Count(r->At("shm_bound_per_poll")) : "-";
                    const std::string errors = r->Has("session_errors") ? Count(r->At("session_errors")) : "-";
                    out << Count(r->At("bytes_per_poll")) << " | " << Ratio(r->At("per_max_write")) << " | " << shm
                        << " | " << errors << " |\n";
                }
            }
            if (!memory.empty())
            {
                out << "\n### Resident memory of the plug-in with an idle session\n\n"
                    << "The plug-in's share of the client's resident memory (an upper bound), against the goal.\n\n";
                out << "| run | plug-in MB | goal | client VmRSS MB | libSonvale.so MB |\n";
                out << "|---|---|---|---|---|\n";
                for (const Run* r : memory)
                {
                    out << "| " << ModelName(*r) << " | ";
                    if (!r->m_error.empty())
                    {
                        // The limit can be read even here, since IsMemory accepted the run on the
                        // strength of that counter, and it still tells what the run was held to.
                        out << ErrorCell(*r) << " | <= " << Figure(r->At("limit_mb")) << " MB | - | - |\n";
                        continue;
                    }
                    const std::string rss = r->Has("vmrss_mb") ? Figure(r->At("vmrss_mb")) : "-";
                    const std::string lib = r->Has("sonvale_lib_mb") ? Figure(r->At("sonvale_lib_mb")) : "-";
                    out << Figure(r->At("plugin_mb")) << " | <= " << Figure(r->At("limit_mb")) << " MB | " << rss
                        << " | " << lib << " |\n";
                }
            }
            if (!peaks.empty())
            {
                out << "\n### Peak resident memory of the client under load\n\n"
                    << "The client's peak resident memory (its own VmHWM, plug-in included) above its idle resident "
                       "memory, the largest over the runs, beside the bound the relay holds the requests to.\n\n";
                out << "| run | peak above idle MiB | bound MiB | idle MiB | sessions |\n";
                out << "|---|---|---|---|---|\n";
                for (const Run* r : peaks)
                {
                    out << "| " << ModelName(*r) << " | ";
                    if (!r->m_error.empty())
                    {
                        // The bound is likewise present on a failed run, by the test in
                        // IsPeakMemory.
                        out << ErrorCell(*r) << " | " << Figure(r->At("bound_mib")) << " | - | - |\n";
                        continue;
                    }
                    const std::string idle = r->Has("idle_mib") ? Figure(r->At("idle_mib")) : "-";
                    const std::string sessions = r->Has("sessions") ? Count(r->At("sessions")) : "-";
                    out << Figure(r->At("peak_above_idle_mib")) << " | " << Figure(r->At("bound_mib")) << " | "
                        << idle << " | " << sessions << " |\n";
                }
            }
            if (!stillness.empty())
            {
                out << "\n### Stillness of the plug-in's tick during a burst\n\n"
                    << "The longest stretch without a change of the plug-in's tick word in the shared memory, read "
                       "from outside the plug-in, the largest over the runs, beside the poll period that writes it and "
                       "the media bridge's peer time-out; the watch's own longest gap between reads; whether every "
                       "run had all its requests answered in one session.\n\n";
                out << "| run | longest still ms | poll ms | peer time-out ms | read gap ms | "
                       "answered in one session |\n";
                out << "|---|---|---|---|---|---|\n";
                for (const Run* r : stillness)
                {
                    // Worked out before the error test because the row of a failed run shows the
                    // poll period and the time-out too.
                    const std::string poll = r->Has("poll_ms") ? Count(r->At("poll_ms")) : "-";
                    const std::string timeout = Count(r->At("peer_timeout_ms"));
                    out << "| " << ModelName(*r) << " | ";
                    if (!r->m_error.empty())
                    {
                        out << ErrorCell(*r) << " | " << poll << " | " << timeout << " | - | - |\n";
                        continue;
                    }
                    const std::string gap = r->Has("read_gap_ms") ? Figure(r->At("read_gap_ms")) : "-";
                    // Any value other than zero reads as "yes"; a dash means that the run did not
                    // report the counter.
                    const std::string oneSession =
                        r->Has("one_session") ? (r->At("one_session") != 0 ? "yes" : "no") : "-";
                    out << Figure(r->At("longest_still_ms")) << " | " << poll << " | " << timeout << " | " << gap
                        << " | " << oneSession << " |\n";
                }
            }
        }

        void WriteHead(std::ostream& out, const Machine& machine, const std::string& buildType)
        {
            out << "# Performance\n\n"
                << "Written by `scripts/perf-report.sh` from one run of every benchmark program in `bench/` on one "
                   "machine. A figure is compared only with a figure of the same run.\n\n";
            out << "- Date: " << (machine.m_date.empty() ? "not in the output" : machine.m_date) << "\n";
            // The core count is printed even when the output lacks it, and is then 0.
            out << "- Machine: " << machine.m_cpus << " cores, "
                << (machine.m_cpuModel.empty() ? "CPU model not in the output" : machine.m_cpuModel);
            // Zero is what Whole makes of a missing clock rate.
            if (machine.m_mhz > 0)
                out << ", " << machine.m_mhz << " MHz";
            if (!machine.m_cpusUsed.empty())
                out << "; the run was held to " << machine.m_cpusUsed << " of them";
            out << "\n";
            out << "- Build type: " << buildType << "\n";
            out << "- Google Benchmark library: \"library_build_type\": \"" << machine.m_libraryBuildType << "\"";
            // Continues the sentence begun above, so neither part ends with a full stop; the last
            // write adds it for both cases.
            if (machine.m_libraryBuildType == "debug")
                out << ". Debian builds the library that way; it is the library's own code around the timed loop, "
                       "the same for ours and its peer, so it is harmless for ratios measured in the same run, the "
                       "only comparison made here";
            out << ".\n";
        }
    }

    std::string WriteReport(const std::vector<ProgramOutput>& outputs, const std::string& buildType)
    {
        // Filled from the first output alone, as the programs are taken to have run on one
        // machine. With no outputs it keeps its defaults and the head says what is missing.
        Machine machine;
        // Complete before the first PairRows call and not touched afterwards, which keeps the
        // pointers in the rows valid.
        std::vector<Program> programs;
        for (const ProgramOutput& output : outputs)
            programs.push_back(Parse(output, programs.empty() ? &machine : nullptr));

        std::ostringstream out;
        WriteHead(out, machine, buildType);

        // The section's introduction is written once, in front of the first program that has rows,
        // and not at all if none has.
        bool pairsHead = false;
        for (const Program& program : programs)
        {
            const std::vector<PairRow> rows = PairRows(program);
            if (rows.empty())
                continue;
            if (!pairsHead)
            {
                out << "\n## Ours against a peer\n\n"
                    << "Time per iteration: real time where the benchmark measures it (\"real_time\" or "
                       "\"manual_time\" in its name), CPU time otherwise. Ratio: ours / peer, below 1 where ours is "
                       "faster. A measure is paired with its peer by name (\"<Measure>/ours/<args>\" and "
                       "\"<Measure>/peer/<args>\") within one program's run; \""
                    << c_noPeer << "\" marks a measure whose peer did not run beside it.\n";
                pairsHead = true;
            }
            WritePairs(out, program, rows);
        }
        // Skips the whole section, heading included, when no program asked for a complexity fit.
        if (std::any_of(programs.begin(), programs.end(), [](const Program& p) { return !p.m_fits.empty(); }))
            WriteFits(out, programs);
        // The model sections come last, in the order of the outputs; WriteModel itself passes over
        // programs that have none.
        for (const Program& program : programs)
            WriteModel(out, program);
        return out.str();
    }
}
