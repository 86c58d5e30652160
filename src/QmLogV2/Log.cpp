/*
 * Implements the node tree and the path a record takes from a log call to the root. A call on a
 * handle tests liveness and level, makes wide text, and ends in Impl::PutRecord, which adds the
 * node's full name and passes the record to LogRoot. Constructing a body picks its final name,
 * links it into the parent and settles its mask; destroying it undoes the link. Children hold
 * their parent by counted pointer while the parent keeps raw pointers back, so the list and the
 * bodies must change together under the root's mutex. The Impl helpers that walk or edit that list
 * do not lock; their callers do.
 */
#include "QmLogV2/Log.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <boost/make_shared.hpp>

#include "ESS/Assert.h"
#include "QmLogV2/LogRoot.h"
#include "QmLogV2/StringToWString.h"

namespace QmLogV2
{
    namespace detail
    {
        // Goes through unsigned char so that a byte above 0x7F is not sign-extended: 0xE9 becomes
        // L'\x00E9', whether char is signed or not. No decoding takes place, so a two-byte UTF-8
        // character gives two wide units.
        std::wstring WidenUnits(std::string_view text)
        {
            std::wstring res;
            res.reserve(text.size());
            for (char c : text)
                res.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
            return res;
        }
    }

    namespace
    {
        using Lock = std::lock_guard<Platform::MutexRecursive>;

        std::string Join(const std::vector<std::string>& lines)
        {
            std::string res;
            for (const auto& line : lines)
            {
                if (!res.empty())
                    res += "\n";
                res += line;
            }
            return res;
        }

        // The record stream of Log::Output: holds the node through a counted
        // reference and its own copy of the tag.
        class NodeBody : public Stream::Body
        {
        public:
            // The text collects in the base's m_text and goes out from the destructor with
            // NoCheck. The level was decided in Log::Output, so disabling it while the stream
            // lives does not drop the record.
            NodeBody(const Log::Impl& node, const Tag& tag) : m_node(&node, &node), m_tag(tag) {}

            // Destructors are noexcept: a throwing hand-over ends the process.
            ~NodeBody() override { m_node->PutRecord(m_tag, m_text.str(), Log::PutMode::NoCheck); }

        private:
            const Utils::SafeRef<const Log::Impl> m_node;
            const Tag m_tag;
        };
    }

    // ---------------------------------------------------------------- Log

    Log::Log(Log& parent, const std::string& name, bool generator, ChildrenDetach detach)
    {
        // Must come before the parent's m_impl is dereferenced for its root.
        parent.AssertAlive();
        m_impl = boost::make_shared<Impl>(parent.m_impl->Root(), parent.m_impl, name,
                                          generator ? CtorMode::Generator : CtorMode::Unique, detach, this);
    }

    // The empty parent pointer makes Init start from an all-ones mask, and Init accepts only
    // Unique for such a node.
    Log::Log(LogRoot& root, const std::string& name)
        : m_impl(boost::make_shared<Impl>(root, boost::shared_ptr<Impl>(), name, CtorMode::Unique,
                                          ChildrenDetach::Forbidden, this))
    {
    }

    Log::~Log()
    {
        {
            Lock lock(m_impl->Root().LogMutex());
            // The count includes this handle, so one is taken off: a node with two children and no
            // other holder has a count of 3 and reports 2 other holders. Child bodies are linked
            // and unlinked under the same lock, which keeps this number consistent with
            // m_children.
            const long counter = m_impl.use_count();
            ESS_ASSERT(counter >= 1);
            m_impl->HandleDestruction(static_cast<std::size_t>(counter - 1));
            m_alive = 0;
        }
        // The body goes when its last holder does: now, or with its last child.
        m_impl.reset();
    }

    void Log::FatalDead() const
    {
        // Prints only the handle's address, since the body that knows the name may be gone.
        ESS_HALT(fmt::format("Log node({}) is dead", fmt::ptr(this)));
    }

    void Log::FatalNullFormat()
    {
        ESS_HALT("pMsg != nullptr");
    }

    void Log::SetLevel(LogLevelMask mask, bool recursive)
    {
        AssertAlive();
        // Held over both steps, so no other SetLevel can come between the record and the change it
        // announces. The mutex has to be recursive because writing the record takes it again.
        Lock lock(LogMutex());
        m_impl->Put(g_logInfo, "Set level '{}'{}", LevelMaskToString(mask), recursive ? " recursive" : "");
        m_impl->DoSetLevel(mask, recursive, false);
    }

    bool Log::DoSetLevel(LogLevelMask mask, bool recursive, bool fromConfig)
    {
        AssertAlive();
        return m_impl->DoSetLevel(mask, recursive, fromConfig);
    }

    const std::string& Log::FullName() const
    {
        AssertAlive();
        return m_impl->GetPath().FullName();
    }

    std::string Log::ListTree(bool indent) const
    {
        AssertAlive();
        Lock lock(LogMutex());
        std::vector<std::string> lines;
        m_impl->ListRecursive(indent, lines, 0);
        return Join(lines);
    }

    Platform::MutexRecursive& Log::LogMutex() const
    {
        return m_impl->Root().LogMutex();
    }

    void Log::PutRecord(const Tag& tag, std::wstring text, PutMode mode) const
    {
        m_impl->PutRecord(tag, std::move(text), mode);
    }

    void Log::Put(const char* pData, const Tag& tag) const
    {
        // Tested before the level, so a null text is fatal even for a disabled tag.
        if (pData == nullptr)
            ESS_HALT("pData != 0");
        if (!Active(tag.Level()))
            return;
        // With no arguments Add takes the text literally, so braces in pData are kept.
        Add(tag, pData);
    }

    Stream Log::Output(const Tag& tag) const
    {
        AssertAlive();
        if (!m_impl->Active(tag.Level()))
            return Stream(std::shared_ptr<Stream::Body>());
        tag.Name(LogMutex());
        return Stream(std::make_shared<NodeBody>(*m_impl, tag));
    }

    void Log::AddText(const Tag& tag, const char* pMsg) const
    {
        m_impl->PutRecord(tag, StringToWString(pMsg, std::strlen(pMsg)), PutMode::NoCheck);
    }

    void Log::AddText(const Tag& tag, const wchar_t* pMsg) const
    {
        m_impl->PutRecord(tag, std::wstring(pMsg), PutMode::NoCheck);
    }

    void Log::AddFormatted(const Tag& tag, const char* pMsg, fmt::format_args args, std::size_t argCount) const
    {
        // Formatted on the stack; only the wide record text is allocated.
        fmt::memory_buffer text;
        try
        {
            fmt::vformat_to(fmt::appender(text), pMsg, args);
        }
        catch (const std::exception&)
        {
            // Replaces the caller's record, and is itself dropped if g_logError is disabled here.
            // It passes through AddFormatted again, but with a format that fits its two arguments,
            // so a bad caller format does not recurse further.
            Add(g_logError, "Unable to format string '{}' for {} args", pMsg, static_cast<std::uint64_t>(argCount));
            return;
        }
        m_impl->PutRecord(tag, StringToWString(text.data(), text.size()), PutMode::NoCheck);
    }

    void Log::AddFormatted(const Tag& tag, const wchar_t* pMsg, fmt::wformat_args args, std::size_t argCount) const
    {
        std::wstring text;
        try
        {
            text = fmt::vformat(fmt::wstring_view(pMsg), args);
        }
        catch (const std::exception&)
        {
            Add(g_logError, L"Unable to format string '{}' for {} args", pMsg, static_cast<std::uint64_t>(argCount));
            return;
        }
        m_impl->PutRecord(tag, std::move(text), PutMode::NoCheck);
    }

    // ---------------------------------------------------------------- Log::Impl

    Log::Impl::Impl(LogRoot& root, const boost::shared_ptr<Impl>& parent, const std::string& name, CtorMode mode,
                    ChildrenDetach detach, const void* owner)
        : m_root(root), m_detach(detach)
    {
        // Covers name choice, linking and path creation as one step; otherwise two threads could
        // give siblings the same name.
        Lock lock(m_root.LogMutex());
        const LevelSrc src = Init(parent, name, mode);
        ESS_ASSERT(m_path != nullptr);
        ESS_ASSERT(m_parent.get() == parent.get());
        // Has to follow Init: the mask is 0 until then, which would suppress the record, and
        // PutRecord needs m_path.
        Put(g_logInfo, "ctor({}), lev '{}' {}", owner, LevelMaskToString(m_mask.load(std::memory_order_relaxed)),
            (src == LevelSrc::FromConfig) ? "from config" : "inherited");
    }

    Log::Impl::~Impl()
    {
        Lock lock(m_root.LogMutex());
        // Each child keeps this body alive through m_parent, so a child still listed here means
        // the links are broken.
        if (!m_children.empty())
            ESS_HALT(fmt::format("Node '{}' dtor -- there is {} children", m_path->FullName(), m_children.size()));
        Put(g_logInfo, "dtor");
        if (m_parent)
        {
            // Unlink before letting go of the parent: if this was its last holder, the parent's
            // destructor runs at the reset and halts on any child still in its list.
            m_parent->RemoveChild(this);
            // May destroy the parent's body in turn, still under this recursive lock.
            m_parent.reset();
        }
    }

    Log::Impl::LevelSrc Log::Impl::Init(const boost::shared_ptr<Impl>& parent, const std::string& name,
                                        CtorMode mode)
    {
        ESS_ASSERT((mode == CtorMode::Unique) || (mode == CtorMode::Generator));
        m_parent = parent;
        std::string finalName = name;
        // From here until m_path is set, this node is in the parent's list without a path.
        // HasChild dereferences the path of each sibling, so the lock must not be released in
        // between.
        if (parent)
            finalName = parent->AddChild(this, name, mode == CtorMode::Generator);
        else
            ESS_ASSERT(mode == CtorMode::Unique);
        m_path = boost::make_shared<Path>(parent ? parent->m_path : boost::shared_ptr<Path>(), finalName);

        LevelSrc src = LevelSrc::Inherited;
        LogLevelMask mask = parent ? parent->m_mask.load(std::memory_order_relaxed) : 0xFFFFFFFFu;
        // The mapper is asked with the final name, after any suffix was added, so a generated
        // "UI-3" is looked up as such and not as "UI".
        if (const auto configured = m_root.GetLevelMask(*m_path))
        {
            mask = *configured;
            src = LevelSrc::FromConfig;
        }
        m_mask.exchange(mask, std::memory_order_relaxed);
        return src;
    }

    std::string Log::Impl::AddChild(Impl* pChild, const std::string& name, bool generator)
    {
        ESS_ASSERT(pChild != 0);
        const std::string finalName = VerifyAndMakeName(name, generator);
        ESS_ASSERT(!HasChild(finalName));
        // Added only after the name checks, because they read the path of each listed child and
        // this one has none yet.
        m_children.push_back(pChild);
        return finalName;
    }

    // Runs on the parent. If "UI" is taken and the counter is at 4, a Unique request for "UI"
    // yields "UI_err-4" and logs the conflict on the parent; a Generator request with an empty
    // name yields "log-4". One counter serves all base names and moves on with each try, so
    // numbers within one base may have gaps.
    std::string Log::Impl::VerifyAndMakeName(const std::string& origName, bool generator)
    {
        std::string base = origName.empty() ? std::string("log") : origName;
        bool conflict = false;
        if (!generator)
        {
            ESS_ASSERT(!origName.empty());
            if (!HasChild(origName))
                return origName;
            conflict = true;
            base += "_err";
        }
        std::string candidate;
        do
        {
            // The loop is still needed with a counter, since a sibling may have asked for a name
            // like "UI-4" outright.
            candidate = fmt::format("{}-{}", base, m_nameCounter++);
        } while (HasChild(candidate));
        if (conflict)
            Put(g_logError, "Unique name '{}' conflict, use '{}' instead", origName, candidate);
        return candidate;
    }

    bool Log::Impl::HasChild(const std::string& name) const
    {
        ESS_ASSERT(!name.empty());
        return std::any_of(m_children.begin(), m_children.end(),
                           [&](const Impl* pChild) { return pChild->m_path->Name() == name; });
    }

    void Log::Impl::RemoveChild(Impl* pC)
    {
        ESS_ASSERT(pC != 0);
        const auto it = std::find(m_children.begin(), m_children.end(), pC);
        if (it == m_children.end())
            ESS_HALT(fmt::format("For node '{}' can't remove child '{}'", m_path->FullName(), pC->m_path->FullName()));
        m_children.erase(it);
    }

    bool Log::Impl::DoSetLevel(LogLevelMask mask, bool recursive, bool fromConfig)
    {
        bool res = false;
        if (fromConfig)
        {
            // A configured mask replaces the argument and is what the children receive. If this
            // node is configured as 0x3 and its child is not, the child gets 0x3 too, whatever
            // mask the call began with.
            if (const auto configured = m_root.GetLevelMask(*m_path))
            {
                mask = *configured;
                res = true;
            }
        }
        m_mask.exchange(mask, std::memory_order_relaxed);
        if (recursive)
        {
            for (Impl* pChild : m_children)
                pChild->DoSetLevel(mask, true, fromConfig);
        }
        // Tells about this node only; the results of the descendants are dropped.
        return res;
    }

    void Log::Impl::PutRecord(const Tag& tag, std::wstring text, PutMode mode) const
    {
        if ((mode == PutMode::CheckActive) && !Active(tag.Level()))
            return;
        const char* name = tag.Name(m_root.LogMutex());
        const LogRecord record(m_root, tag.Level(), name, tag.NoTrimm(), m_path->FullName(), std::move(text));
        m_root.PutRecord(record);
    }

    void Log::Impl::PutFormatted(const Tag& tag, const char* format, fmt::format_args args) const
    {
        fmt::memory_buffer text;
        // Unlike Log::AddFormatted, this does not catch format errors, so the format must fit its
        // arguments.
        fmt::vformat_to(fmt::appender(text), format, args);
        PutRecord(tag, StringToWString(text.data(), text.size()), PutMode::NoCheck);
    }

    void Log::Impl::FatalLevel()
    {
        ESS_HALT("level > 0");
    }

    void Log::Impl::HandleDestruction(std::size_t otherHolders) const
    {
        if (otherHolders == 0)
            return;
        const Tag* pTag = &g_logInfo;
        std::string summary;
        bool fatal = false;
        // Each child accounts for one holder, so this holds when children are the only holders
        // left. With 2 children and 3 holders, someone else also keeps the body, and the text
        // reads "1 copy remains" at LogInfo.
        if (!m_children.empty() && (m_children.size() >= otherHolders) && (m_detach == ChildrenDetach::Forbidden))
        {
            pTag = &g_error;
            summary = ChildrenInfo(true);
            fatal = m_root.DebugMode();
        }
        else
        {
            summary = ChildrenInfo(false);
        }
        const std::string text = fmt::format("dtor: {} copy remains + {}",
                                             static_cast<std::uint64_t>(otherHolders - m_children.size()), summary);
        // Written before the halt below, so the log gets the details first if the tag is enabled.
        PutRecord(*pTag, StringToWString(text), PutMode::CheckActive);
        if (fatal)
            ESS_HALT(fmt::format("QmLog detached children, node {}; {}", m_path->FullName(), text));
    }

    // The count covers direct children, while the detailed list starts with this node and goes
    // through the whole subtree. The short form names two at most: children A, B and C give "3
    // children", A, B and "..." on separate lines.
    std::string Log::Impl::ChildrenInfo(bool detailed) const
    {
        if (m_children.empty())
            return "no children";
        if (detailed)
        {
            std::vector<std::string> lines;
            ListRecursive(true, lines, 0);
            return fmt::format("{} children\n{}", m_children.size(), Join(lines));
        }
        std::string names = m_children[0]->m_path->Name();
        if (m_children.size() > 1)
            names += "\n" + m_children[1]->m_path->Name();
        return fmt::format("{} children\n{}{}", m_children.size(), names, (m_children.size() >= 3) ? "\n..." : "");
    }

    void Log::Impl::ListRecursive(bool indent, std::vector<std::string>& lines, int depth) const
    {
        const std::string label =
            indent ? std::string(static_cast<std::size_t>(depth) * 4, ' ') + m_path->Name() : m_path->FullName();
        // The indent counts towards the 20 columns; a longer label is not cut and just pushes the
        // mask to the right.
        lines.push_back(fmt::format("{:<20} = {}", label, LevelMaskToString(m_mask.load(std::memory_order_relaxed))));
        for (const Impl* pChild : m_children)
            pChild->ListRecursive(indent, lines, depth + 1);
    }
}
