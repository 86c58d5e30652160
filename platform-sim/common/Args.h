#pragma once

// The command lines of the stand-in programs: "--name" switches, some with
// one value after them, and unsigned numbers in a range.
//
//     ArgReader reader(argc, argv, c_usage);
//     while (reader.Next())
//         if (reader.Name() == "--count") count = reader.Number(1, 100);
//
// Failures are std::invalid_argument (std::stoul's own std::out_of_range for
// a number beyond its type's range), for the program to print with its usage.

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace PlatformSim
{
    // How a program writes its numbers: the base as std::stoul takes it (0 also
    // reads "0x1f" and "017"), and the start of the text of a bad-number error
    // (the number itself follows it).
    struct NumberSyntax
    {
        int base = 10;
        std::string errorPrefix = "bad number ";
    };

    // All of text as a number of [min, max]: digits from the first character
    // on, no sign, no blank.
    inline unsigned long ParseNumber(const std::string& text, unsigned long min, unsigned long max,
                                     const NumberSyntax& syntax = NumberSyntax())
    {
        // std::stoul would skip leading blanks and take a sign (wrapping a minus).
        if (text.empty() || text[0] < '0' || text[0] > '9')
            throw std::invalid_argument(syntax.errorPrefix + text);
        std::size_t used = 0;
        const unsigned long value = std::stoul(text, &used, syntax.base);
        if (used != text.size() || value < min || value > max)
            throw std::invalid_argument(syntax.errorPrefix + text);
        return value;
    }

    class ArgReader
    {
    public:
        // usage: printed on "--help", which ends the program with 0.
        ArgReader(int argc, char** argv, const char* usage, const NumberSyntax& syntax = NumberSyntax())
            : m_argc(argc), m_argv(argv), m_usage(usage), m_syntax(syntax)
        {
        }

        // Moves to the next switch; false after the last.
        bool Next()
        {
            if (++m_index >= m_argc)
                return false;
            m_name = m_argv[m_index];
            if (m_name == "--help")
            {
                std::fputs(m_usage, stdout);
                std::exit(0);
            }
            return true;
        }

        const std::string& Name() const { return m_name; }

        // The current switch's value, taken from the command line.
        std::string Value()
        {
            if (m_index + 1 >= m_argc)
                throw std::invalid_argument(m_name + " needs a value");
            return m_argv[++m_index];
        }

        unsigned long Number(unsigned long min, unsigned long max) { return ParseNumber(Value(), min, max, m_syntax); }

        const NumberSyntax& Syntax() const { return m_syntax; }

    private:
        const int m_argc;
        char** const m_argv;
        const char* const m_usage;
        const NumberSyntax m_syntax;
        int m_index = 0;
        std::string m_name;
    };
}
