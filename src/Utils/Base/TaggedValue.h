#pragma once

// A value marked with a tag type: values that share a representation but mean
// different things (ids of two kinds, say) become types of their own and
// cannot be mixed up. Copies and assignments of the value keep the tag.
//
//     struct TagUser;
//     using UserId = Utils::TaggedValue<TagUser, std::string>;
//     UserId id(std::string("id"));
//     id = "blah";
//
// A value type: threads as for T. Nothing is fatal.

#include <utility>

namespace Utils
{
    template <class TTag, class T> class TaggedValue
    {
    public:
        explicit TaggedValue(T value) : m_value(std::move(value)) {}

        TaggedValue& operator=(T value)
        {
            m_value = std::move(value);
            return *this;
        }

        const T& Value() const { return m_value; }

    private:
        T m_value;
    };
}
