#pragma once

// A typed settings schema: named, described settings bound to a program's
// QString, int and bool variables, moved to and from lines of "name = value".
//
//     QString log;
//     int runMs = 0;
//     Utils::MetaConfig schema(true);             // names ignore letter case
//     schema.Add(log, "LogFileName", "where the log goes");
//     schema.Add(runMs, "TimeToRunMs", "");
//     schema.Complete();
//     schema.LoadFrom(Utils::MetaConfigLoader(lines, true));
//
// Text format (MetaConfigLoader): each line "name = value"; "//" starts a
// comment anywhere (there is no quoting); a line that ends in a backslash
// continues its value on the next non-empty line, unless that line holds a
// '=' and so starts a new setting. Messages count lines from 1.
//
// A schema is open until Complete: fields may be added, nothing loaded, saved
// or listed; afterwards the reverse. The variables must outlive the schema.
// Neither class locks; each belongs to one thread at a time.
//
// Fatal: Add after Complete or Complete twice ("!m_completed"); LoadFrom,
// SaveTo or ListAllFields before Complete ("m_completed"); Add with a name
// the schema has ("FindByName(name, m_namesIgnoreCase) == 0") or an empty
// one ("name.size() > 0"); a loader index out of range.

#include <QString>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Formats/StringList.h"

namespace Utils
{
    // The text side: lines turned into ordered name and value pairs.
    class MetaConfigLoader
    {
    public:
        // A line without '=' that continues nothing.
        class SyntaxError : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        class DuplicateName : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        struct Pair
        {
            QString m_name;
            QString m_value;
        };

        // Throws SyntaxError or DuplicateName, naming the line.
        MetaConfigLoader(StringList lines, bool namesIgnoreCase);

        std::size_t Size() const { return m_pairs.size(); }
        const QString& NameAt(std::size_t index) const;
        const QString& ValueAt(std::size_t index) const;

        // With ignoreCase both names are upper-cased before comparing.
        bool NameExists(const QString& name, bool ignoreCase) const;

    private:
        void Load(const StringList& lines, bool namesIgnoreCase);

        std::vector<Pair> m_pairs;
    };

    // One declared setting.
    class IConfigField : public IBasicInterface
    {
    public:
        IConfigField() = default;
        IConfigField(const IConfigField&) = delete;
        IConfigField& operator=(const IConfigField&) = delete;

        virtual QString getName() const = 0;
        virtual QString getDescription() const = 0;
        // "name (type) -- description"
        virtual QString getInfo() const = 0;
        // "name = value // description"
        virtual QString getInSaveFormat() const = 0;
        virtual QString get() const = 0;
        // Throws MetaConfig::BadConversion for a text that is no T.
        virtual void set(const QString& value) = 0;
    };

    // Instances: QString, int, bool.
    template <class T> class ConfigField : public IConfigField
    {
    public:
        ConfigField(T& value, const QString& name, const QString& description);

        QString getName() const override;
        QString getDescription() const override;
        QString getInfo() const override;
        QString getInSaveFormat() const override;
        QString get() const override;
        void set(const QString& value) override;

    private:
        T& m_value;
        const QString m_name;
        const QString m_description;
    };

    extern template class ConfigField<QString>;
    extern template class ConfigField<int>;
    extern template class ConfigField<bool>;

    // Instances: int (base 10; a failed conversion leaves 0 in value before it
    // throws) and bool ("1", "TRUE", "T", "0", "FALSE", "F" in any letter
    // case; otherwise value is kept). Both throw MetaConfig::BadConversion.
    template <class T> struct FieldConv
    {
        static void fromString(const QString& text, T& value);
    };

    template <> void FieldConv<int>::fromString(const QString& text, int& value);
    template <> void FieldConv<bool>::fromString(const QString& text, bool& value);

    class MetaConfig
    {
    public:
        // Message: the name.
        class UnknownFieldName : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        // Message: "String: " and the text.
        class BadConversion : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        explicit MetaConfig(bool namesIgnoreCase);
        ~MetaConfig();

        MetaConfig(const MetaConfig&) = delete;
        MetaConfig& operator=(const MetaConfig&) = delete;

        template <class T> void Add(T& value, const QString& name, const QString& description)
        {
            static_assert(std::is_same<T, QString>::value || std::is_same<T, int>::value ||
                              std::is_same<T, bool>::value,
                          "settings are QString, int or bool");
            ESS_ASSERT(!m_completed);
            ESS_ASSERT(FindByName(name, m_namesIgnoreCase) == 0);
            ESS_ASSERT(name.size() > 0);
            m_fields.push_back(std::make_unique<ConfigField<T>>(value, name, description));
        }

        void Complete();

        IConfigField* FindByName(const QString& name, bool ignoreCase) const;

        // Sets the fields named by the pairs, in order. Throws UnknownFieldName
        // or BadConversion; fields set before the failing pair keep their values.
        void LoadFrom(const MetaConfigLoader& loader);

        // Appends one saved line per field, in declaration order.
        void SaveTo(StringList& lines) const;

        // One listing line per field, each followed by "\n".
        QString ListAllFields() const;

        [[noreturn]] static void ThrowBadConversionFromString(const QString& text);

        // Self-test (exported from libSonvale) of the schema and its loader;
        // unless quiet, prints a sample schema's listing and saved lines to
        // standard output. Throws ESS::TutException at the first failed check.
        static void RunTest(bool quiet);

    private:
        std::vector<std::unique_ptr<IConfigField>> m_fields;
        bool m_completed;
        const bool m_namesIgnoreCase;
    };
} // namespace Utils
