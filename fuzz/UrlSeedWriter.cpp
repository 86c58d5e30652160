// Writes the seed corpus of UrlFuzz: one file per URL and SIP address text of
// the tests' tables.

#include <fstream>
#include <iostream>
#include <string>

#include "Utils/UrlCases.h"

namespace
{
    bool Write(const std::string& path, const std::string& text)
    {
        std::ofstream out(path, std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        return static_cast<bool>(out);
    }
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: UrlSeedWriter <directory>" << std::endl;
        return 2;
    }
    const std::string dir = argv[1];
    for (const UrlTest::UrlCase& c : UrlTest::UrlCases())
    {
        if (!Write(dir + "/url-" + c.name, c.text))
        {
            std::cerr << "cannot write seed " << c.name << std::endl;
            return 1;
        }
    }
    for (const UrlTest::SipCase& c : UrlTest::SipCases())
    {
        if (!Write(dir + "/sip-" + c.name, c.text))
        {
            std::cerr << "cannot write seed " << c.name << std::endl;
            return 1;
        }
    }
    return 0;
}
