// Writes the seed corpus of UrlFuzz: one file per URL and SIP address text of
// the tests' tables, and each URL text again as raw wide characters.

#include <iostream>
#include <string>

#include "SeedFile.h"
#include "Utils/Text/UrlCases.h"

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
        if (!WriteSeed(dir, std::string("url-") + c.name, c.text) ||
            !WriteSeed(dir, std::string("wide-url-") + c.name, WideSeedBytes(c.text)))
            return 1;
    }
    for (const UrlTest::SipCase& c : UrlTest::SipCases())
    {
        if (!WriteSeed(dir, std::string("sip-") + c.name, c.text))
            return 1;
    }
    return 0;
}
