#pragma once

// Crash report files in the tests: their names and reading them back.

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace CrashReportFile
{
    // "crash-yymmdd-HHMMSS" for every second from a second ago to a minute
    // ahead: taking these names beforehand makes a report made now meet a
    // taken name whatever second it falls in.
    inline std::vector<std::string> StampsAhead()
    {
        std::vector<std::string> stamps;
        const std::time_t now = std::time(nullptr);
        for (std::time_t t = now - 1; t <= now + 60; ++t)
        {
            std::tm local{};
            ::localtime_r(&t, &local);
            char buff[32];
            std::strftime(buff, sizeof(buff), "crash-%y%m%d-%H%M%S", &local);
            stamps.push_back(buff);
        }
        return stamps;
    }

    struct Section
    {
        std::string name; // without "cr-section-"
        std::string text; // without the line end that closes it
    };

    struct Parsed
    {
        bool bom = false;
        bool wellFormed = true; // every section closed by exactly "\n\n"
        std::vector<Section> sections;

        std::vector<std::string> Names() const
        {
            std::vector<std::string> names;
            for (const Section& s : sections)
                names.push_back(s.name);
            return names;
        }

        const Section* Find(const std::string& name) const
        {
            for (const Section& s : sections)
                if (s.name == name)
                    return &s;
            return nullptr;
        }
    };

    inline std::string ReadAll(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // A header is a whole line "[cr-section-<name>]"; a section's text runs to
    // the blank line before the next header (or the end of the file).
    inline Parsed Parse(const std::string& bytes)
    {
        const std::string c_bom = "\xEF\xBB\xBF";
        const std::string c_open = "[cr-section-";
        Parsed result;
        std::string rest = bytes;
        if (rest.compare(0, c_bom.size(), c_bom) == 0)
        {
            result.bom = true;
            rest.erase(0, c_bom.size());
        }
        std::size_t pos = 0;
        while (pos < rest.size())
        {
            const std::size_t eol = rest.find('\n', pos);
            const std::string header = rest.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
            if (eol == std::string::npos || header.compare(0, c_open.size(), c_open) != 0 || header.back() != ']')
            {
                result.wellFormed = false;
                return result;
            }
            Section section;
            section.name = header.substr(c_open.size(), header.size() - c_open.size() - 1);
            std::size_t next = rest.find("\n\n" + c_open, eol + 1);
            const std::size_t end = next == std::string::npos ? rest.size() : next + 2;
            std::string body = rest.substr(eol + 1, end - eol - 1);
            if (body.size() < 2 || body.compare(body.size() - 2, 2, "\n\n") != 0)
                result.wellFormed = false;
            else
                body.erase(body.size() - 2);
            section.text = body;
            result.sections.push_back(section);
            pos = end;
        }
        return result;
    }
}
