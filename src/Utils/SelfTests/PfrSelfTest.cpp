/*
 * Builds a nested sample record and prints it once for each of two layouts. The three structs each
 * have a PfrVisit overload that passes the fields, in declaration order, to a callable in a single
 * call, and PfrEnumName turns a TagMode into its enumerator's name. UsageExample hands only the
 * outermost record to ToString; the items and their tags travel inside it as whole fields.
 */
#include <string>
#include <vector>

#include "Utils/SelfTests/SelfTests.h"
#include "Utils/Text/PfrToString.h"

namespace Utils
{
    namespace Pfr
    {
        namespace
        {
            enum class TagMode
            {
                Relative = 0,
                Absolute = 1,
            };

            const char* PfrEnumName(TagMode mode)
            {
                switch (mode)
                {
                case TagMode::Relative:
                    return "Relative";
                case TagMode::Absolute:
                    return "Absolute";
                }
                // Reached only by a value that is no enumerator, such as a cast 2; the result is
                // then null, not a text.
                return nullptr;
            }

            struct PfrSampleTag
            {
                std::wstring m_text;
                TagMode m_mode;
                double m_value;
            };

            // A field added to the struct must be added to this call too, or f never receives it.
            template <class F> void PfrVisit(const PfrSampleTag& r, F&& f)
            {
                f(r.m_text, r.m_mode, r.m_value);
            }

            struct PfrSampleItem
            {
                int m_first;
                int m_second;
                int m_third;
                PfrSampleTag m_tag;
                int m_last;
            };

            template <class F> void PfrVisit(const PfrSampleItem& r, F&& f)
            {
                f(r.m_first, r.m_second, r.m_third, r.m_tag, r.m_last);
            }

            struct PfrSample
            {
                std::string m_name;
                int m_year;
                std::vector<PfrSampleItem> m_items;
                int m_last;
            };

            template <class F> void PfrVisit(const PfrSample& r, F&& f)
            {
                f(r.m_name, r.m_year, r.m_items, r.m_last);
            }
        }

        void UsageExample()
        {
            const PfrSample sample = {
                "Mila",
                1978,
                {
                    {1, 2, 3, {L"x1", TagMode::Absolute, 0.01}, 0},
                    {0, 1, 1, {L"m0", TagMode::Relative, -3.19}, 0},
                },
                0,
            };
            // With one decimal, the second layout shows 0.01 as 0.0 and -3.19 as -3.2.
            const Options layouts[] = {{0, L""}, {1, L":.1f"}};
            for (const Options& options : layouts)
            {
                ToString(sample, options);
                g_fmtCout.Output(std::wstring());
            }
        }
    }
}
