#pragma once

// Log nodes: the handle a component owns (Log) and the node body the tree
// links (Log::Impl).
//
// A node has a name unique among its siblings, a full dotted name ("R.App.UI")
// and an atomic 32-bit level mask: a record is written only when its tag's
// level is enabled on its node. The test costs one liveness check and one
// atomic load; a disabled record formats, converts and allocates nothing.
// Records are formatted on the caller's thread ("{}" fields, fmt syntax) and
// handed to the root, which writes them under its mutex.
//
//     static QmLogV2::Log g_log(QmLogV2::RootNode(), "Relay", false, QmLogV2::ChildrenDetach::Forbidden);
//     g_log.Add(QmLogV2::g_info, "Connected to {}:{}", host, port);
//     g_log.Output(QmLogV2::g_warning) << "queue " << size;
//
// Ownership: a child body keeps its parent's body alive; a parent refers to
// its children without owning them. A handle destroyed while its children
// live leaves a detached node, an error where the node forbids it (fatal in
// the root's debug mode). A Stream must not outlive its node.
//
// Threads: nodes are made, destroyed, listed, re-levelled and written from any
// thread; everything except the level test takes the root's recursive mutex.
//
// Fatal: see the texts at the failing checks ("Log node(<address>) is dead",
// "level > 0", "Bad log name ...", "pMsg != nullptr", "pData != 0", ...).
// A format that does not fit its arguments is no failure of the caller: it
// becomes the LogError record "Unable to format string '<format>' for <n> args".

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "Platform/Mutex.h"
#include "QmLogV2/LogLevel.h"
#include "QmLogV2/LogPath.h"
#include "QmLogV2/Stream.h"
#include "QmLogV2/Tag.h"
#include "Utils/Memory/SafeRef.h"

namespace QmLogV2
{
    class LogRoot;

    enum class CtorMode
    {
        Unique = 0,    // the requested name unless a sibling has it
        Generator = 1, // always "<name>-<n>"
    };

    enum class ChildrenDetach
    {
        Forbidden = 0, // destroying a handle whose children live is an error
        Allowed = 1,   // only noted at LogInfo
    };

    namespace detail
    {
        // fmt refuses narrow text in a wide format: widen it unit by unit.
        std::wstring WidenUnits(std::string_view text);

        inline std::wstring WideArg(const char* p) { return WidenUnits(p); }
        inline std::wstring WideArg(char* p) { return WidenUnits(p); }
        inline std::wstring WideArg(const std::string& s) { return WidenUnits(s); }
        inline std::wstring WideArg(std::string_view s) { return WidenUnits(s); }
        template <std::size_t N>
        std::wstring WideArg(const char (&a)[N])
        {
            return WidenUnits(static_cast<const char*>(a));
        }
        template <class T>
        const T& WideArg(const T& value)
        {
            return value;
        }
    }

    class Log
    {
    public:
        enum class PutMode
        {
            NoCheck = 0,     // the caller has tested the level
            CheckActive = 1, // test the tag's level first
        };

        class Impl;

        // A child of parent under parent's root; generator: CtorMode::Generator.
        Log(Log& parent, const std::string& name, bool generator, ChildrenDetach detach);
        // A node without parent; only the root makes one ("R").
        Log(LogRoot& root, const std::string& name);
        ~Log();

        Log(const Log&) = delete;
        Log& operator=(const Log&) = delete;

        void AssertAlive() const
        {
            if (m_alive != c_aliveMarker)
                FatalDead();
        }

        bool Active(LogLevel level) const;

        // Logs the change (tested against the old mask), then sets the mask,
        // on every descendant too when recursive. The level mapper is not asked.
        void SetLevel(LogLevelMask mask, bool recursive);
        // The raw change, without lock and record; true when the mapper gave the mask.
        bool DoSetLevel(LogLevelMask mask, bool recursive, bool fromConfig);

        const std::string& FullName() const;
        // "<label padded to 20> = <mask>" per node of the subtree, joined with "\n".
        std::string ListTree(bool indent) const;
        Platform::MutexRecursive& LogMutex() const;

        void PutRecord(const Tag& tag, std::wstring text, PutMode mode) const;

        // Without arguments the format is the text itself (nothing is parsed).
        template <class... TArgs>
        void Add(const Tag& tag, const char* pMsg, const TArgs&... args) const
        {
            if (pMsg == nullptr)
                FatalNullFormat();
            AssertAlive();
            if (!TagActive(tag))
                return;
            if constexpr (sizeof...(TArgs) == 0)
                AddText(tag, pMsg);
            else
                AddFormatted(tag, pMsg, fmt::make_format_args(args...), sizeof...(TArgs));
        }

        template <class... TArgs>
        void Add(const Tag& tag, const wchar_t* pMsg, const TArgs&... args) const
        {
            if (pMsg == nullptr)
                FatalNullFormat();
            AssertAlive();
            if (!TagActive(tag))
                return;
            if constexpr (sizeof...(TArgs) == 0)
                AddText(tag, pMsg);
            else
                AddFormatted(tag, pMsg, fmt::make_wformat_args(detail::WideArg(args)...), sizeof...(TArgs));
        }

        // The text as it is, never formatted.
        void Put(const char* pData, const Tag& tag) const;

        // One record with this tag when the last copy of the Stream dies;
        // an empty Stream when the tag is disabled now.
        Stream Output(const Tag& tag) const;

        Impl& GetImpl() const { return *m_impl; }

    private:
        static constexpr std::uint32_t c_aliveMarker = 0xC10A9901;

        [[noreturn]] void FatalDead() const;
        // The level test of a handle already checked alive.
        bool TagActive(const Tag& tag) const;
        [[noreturn]] static void FatalNullFormat();

        void AddText(const Tag& tag, const char* pMsg) const;
        void AddText(const Tag& tag, const wchar_t* pMsg) const;
        void AddFormatted(const Tag& tag, const char* pMsg, fmt::format_args args, std::size_t argCount) const;
        void AddFormatted(const Tag& tag, const wchar_t* pMsg, fmt::wformat_args args, std::size_t argCount) const;

        std::uint32_t m_alive = c_aliveMarker;
        boost::shared_ptr<Impl> m_impl;
    };

    // The node body. Reached by its handle, its children, the root and the
    // record streams (through counted safe references).
    class Log::Impl : public virtual Utils::SafeRefServer
    {
    public:
        enum class LevelSrc
        {
            Inherited = 0,  // the parent's mask, or all ones without parent
            FromConfig = 1, // the root's level mapper
        };

        // Links itself into parent (empty for none) under the root's mutex.
        // owner is the handle, shown in the creation record.
        Impl(LogRoot& root, const boost::shared_ptr<Impl>& parent, const std::string& name, CtorMode mode,
             ChildrenDetach detach, const void* owner);
        ~Impl() override;

        bool Active(LogLevel level) const
        {
            if (level <= 0)
                FatalLevel();
            // Relaxed: the mask orders nothing else; a change in progress may be seen either way.
            return ((m_mask.load(std::memory_order_relaxed) >> ((level - 1) % c_logLevelCount)) & 1u) != 0;
        }

        bool DoSetLevel(LogLevelMask mask, bool recursive, bool fromConfig);
        void PutRecord(const Tag& tag, std::wstring text, PutMode mode) const;

        // The body's own records (creation, destruction, conflicts).
        template <class... TArgs>
        void Put(const Tag& tag, const char* format, const TArgs&... args) const
        {
            if (!Active(tag.Level()))
                return;
            PutFormatted(tag, format, fmt::make_format_args(args...));
        }

        void HandleDestruction(std::size_t otherHolders) const;
        std::string ChildrenInfo(bool detailed) const;
        void ListRecursive(bool indent, std::vector<std::string>& lines, int depth) const;

        const Path& GetPath() const { return *m_path; }
        LogRoot& Root() const { return m_root; }

    private:
        LevelSrc Init(const boost::shared_ptr<Impl>& parent, const std::string& name, CtorMode mode);
        std::string AddChild(Impl* pChild, const std::string& name, bool generator);
        std::string VerifyAndMakeName(const std::string& origName, bool generator);
        bool HasChild(const std::string& name) const;
        void RemoveChild(Impl* pChild);
        void PutFormatted(const Tag& tag, const char* format, fmt::format_args args) const;
        [[noreturn]] static void FatalLevel();

        LogRoot& m_root;
        boost::shared_ptr<Path> m_path;
        const ChildrenDetach m_detach;
        std::atomic<LogLevelMask> m_mask{0};
        boost::shared_ptr<Impl> m_parent;
        std::vector<Impl*> m_children; // guarded by the root's mutex, in creation order
        std::uint32_t m_nameCounter = 0; // guarded by the root's mutex
    };

    inline bool Log::Active(LogLevel level) const
    {
        AssertAlive();
        return m_impl->Active(level);
    }

    inline bool Log::TagActive(const Tag& tag) const
    {
        return m_impl->Active(tag.Level());
    }
}
