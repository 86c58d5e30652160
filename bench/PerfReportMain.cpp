// Writes the performance report from the JSON output of one run of the
// benchmark programs:
//
//   PerfReport --build-type <type> --out <report.md> <program>.json...
//
// A section is named after its file, less ".json". Exit code 0 when the
// report is written, 1 on a file that cannot be read or is not Google
// Benchmark's JSON output, 2 on a bad command line.

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "PerfReport.h"

namespace
{
    int Usage()
    {
        std::cerr << "usage: PerfReport --build-type <type> --out <report.md> <program>.json...\n";
        return 2;
    }

    std::string ProgramName(const std::string& path)
    {
        const std::size_t slash = path.find_last_of('/');
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        const std::string ext = ".json";
        if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
            name.resize(name.size() - ext.size());
        return name;
    }
}

int main(int argc, char** argv)
{
    std::string buildType;
    std::string outPath;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if ((arg == "--build-type" || arg == "--out") && i + 1 < argc)
            (arg == "--out" ? outPath : buildType) = argv[++i];
        else if (arg.rfind("--", 0) == 0)
            return Usage();
        else
            inputs.push_back(arg);
    }
    if (buildType.empty() || outPath.empty() || inputs.empty())
        return Usage();

    std::vector<PerfReport::ProgramOutput> outputs;
    for (const std::string& path : inputs)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (!in)
        {
            std::cerr << "PerfReport: cannot read " << path << "\n";
            return 1;
        }
        outputs.push_back({ProgramName(path), text.str()});
    }

    std::string report;
    try
    {
        report = PerfReport::WriteReport(outputs, buildType);
    }
    catch (const PerfReport::BadOutput& e)
    {
        std::cerr << "PerfReport: " << e.what() << "\n";
        return 1;
    }
    std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
    out << report;
    out.close();
    if (!out)
    {
        std::cerr << "PerfReport: cannot write " << outPath << "\n";
        return 1;
    }
    return 0;
}
