// Fuzz target: the settings loader and schema over arbitrary UTF-8 lines,
// into a schema of a text, a number and a flag, with and without letter case
// in names.
//
// Input: byte 0 bit 0 makes names ignore letter case; the rest is the file.
//
// Outcomes: loaded settings; SyntaxError or DuplicateName from the loader,
// UnknownFieldName or BadConversion from the schema. Findings: any other
// exception, any fatal assertion, a sanitizer report; a loaded name that is
// untrimmed, holds '=' or "//", or repeats one before it; settings that,
// saved, do not load back into a fresh schema as the same values (texts that
// the format cannot carry, holding "//" or ending in a backslash, aside).

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FatalAsFinding.h"
#include "Utils/Formats/MetaConfig.h"
#include "Utils/Formats/StringList.h"

namespace MetaConfigFuzzing
{
    namespace
    {
        const char* const c_codec = "UTF-8";

        void Check(bool cond)
        {
            if (!cond)
                std::abort();
        }

        struct Settings
        {
            explicit Settings(bool ignoreCase) : m_schema(ignoreCase)
            {
                m_schema.Add(m_text, "Text", "a text");
                m_schema.Add(m_path, "Path", "");
                m_schema.Add(m_number, "Number", "");
                m_schema.Add(m_flag, "Flag", "on or off");
                m_schema.Complete();
            }

            bool operator==(const Settings& other) const
            {
                return m_text == other.m_text && m_path == other.m_path && m_number == other.m_number &&
                       m_flag == other.m_flag;
            }

            QString m_text = "initial";
            QString m_path;
            int m_number = 5;
            bool m_flag = true;
            Utils::MetaConfig m_schema;
        };

        // A saved line "name = value // description" gives the value back
        // only when no comment mark or continuation mark sits in it.
        bool Carried(const QString& text)
        {
            return !text.contains(QStringLiteral("//")) && !text.endsWith(QLatin1Char('\\'));
        }

        void CheckNames(const Utils::MetaConfigLoader& loader, bool ignoreCase)
        {
            for (std::size_t i = 0; i < loader.Size(); ++i)
            {
                const QString& name = loader.NameAt(i);
                Check(name == name.trimmed() && !name.contains(QLatin1Char('=')) &&
                      !name.contains(QStringLiteral("//")));
                for (std::size_t j = 0; j < i; ++j)
                {
                    const QString& before = loader.NameAt(j);
                    Check(ignoreCase ? before.toUpper() != name.toUpper() : before != name);
                }
            }
        }

        // The saved lines as a file's bytes, read back as lines.
        Utils::StringList SavedFile(const Settings& settings)
        {
            Utils::StringList saved;
            settings.m_schema.SaveTo(saved);
            const QByteArray bytes = saved.join(QLatin1Char('\n')).toUtf8();
            return Utils::StringList(bytes.constData(), bytes.size(), c_codec);
        }

        void Run(const Utils::StringList& lines, bool ignoreCase)
        {
            Settings settings(ignoreCase);
            try
            {
                const Utils::MetaConfigLoader loader(lines, ignoreCase);
                CheckNames(loader, ignoreCase);
                settings.m_schema.LoadFrom(loader);
            }
            catch (const Utils::MetaConfigLoader::SyntaxError&)
            {
                return;
            }
            catch (const Utils::MetaConfigLoader::DuplicateName&)
            {
                return;
            }
            catch (const Utils::MetaConfig::UnknownFieldName&)
            {
                return;
            }
            catch (const Utils::MetaConfig::BadConversion&)
            {
                return;
            }
            settings.m_schema.ListAllFields();
            if (!Carried(settings.m_text) || !Carried(settings.m_path))
                return;

            // Every field starts out different, so a line lost on the way shows.
            Settings again(ignoreCase);
            again.m_text = settings.m_text + QLatin1Char('x');
            again.m_path = settings.m_path + QLatin1Char('x');
            again.m_number = settings.m_number ^ 1;
            again.m_flag = !settings.m_flag;
            again.m_schema.LoadFrom(Utils::MetaConfigLoader(SavedFile(settings), ignoreCase));
            Check(again == settings);
        }
    } // namespace
} // namespace MetaConfigFuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace MetaConfigFuzzing;

    MakeFatalAFinding();

    if (size < 1 || size > static_cast<std::size_t>(1) << 16)
        return 0;
    const Utils::StringList lines(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1), c_codec);
    try
    {
        Run(lines, (data[0] & 1) != 0);
    }
    catch (...)
    {
        std::abort();
    }
    return 0;
}
