#pragma once

// An ordered list of heap objects held by pointer.
//
// Ownership: an owning list (ownsItems) deletes every item that leaves it
// through Set, Resize, DeleteRange or DoDelete, and every item still in it when
// it dies, in ascending index order. A pointer must not stand in two owning
// lists, or twice in one. A non-owning list never deletes anything.
// Null slots exist only where allowNullItems was given; both flags are fixed
// at construction.
//
// Threads: not synchronised; the owner serialises access.
//
// Fatal: an index out of range ("index < m_list.size()", "IndexInRange(indx)",
// "IndexInRange(index)"), a null item where nulls are refused ("item != 0",
// "pNewItem != 0"), making null slots where nulls are refused
// ("m_allowNullItems"), a bad range ("from < m_list.size()",
// "to <= m_list.size()", "from <= to"), and an exception from an item's
// destructor while the list is being destroyed.

#include <cstddef>
#include <vector>

#include "ESS/Assert.h"
#include "ESS/TryCatchUnexpected.h"

namespace Utils
{
    template <class T>
    class ManagedList
    {
    public:
        ManagedList(bool ownsItems, bool allowNullItems) : m_ownsItems(ownsItems), m_allowNullItems(allowNullItems)
        {
        }

        ~ManagedList()
        {
            ESS::TryCatchUnexpected([this]() { Resize(0); }, ESS::tcsAlwaysCatch, L"Utils::ManagedList");
        }

        ManagedList(const ManagedList&) = delete;
        ManagedList& operator=(const ManagedList&) = delete;

        size_t Size() const { return m_list.size(); }
        bool IsEmpty() const { return m_list.empty(); }
        bool IndexInRange(size_t index) const { return index < m_list.size(); }

        // The item stays in the list; null for an empty slot.
        T* operator[](size_t index) const
        {
            ESS_ASSERT(index < m_list.size());
            return m_list.at(index);
        }

        void Add(T* item)
        {
            if (!m_allowNullItems)
                ESS_ASSERT(item != 0);
            m_list.push_back(item);
        }

        // pNewItem must not be the item already in that slot: an owning list
        // deletes the old one first.
        void Set(size_t indx, T* pNewItem)
        {
            ESS_ASSERT(IndexInRange(indx));
            if (!m_allowNullItems)
                ESS_ASSERT(pNewItem != 0);
            T*& slot = m_list.at(indx);
            if (m_ownsItems)
                DeleteItem(slot);
            slot = pNewItem;
        }

        void AddEmptyItems(size_t n)
        {
            ESS_ASSERT(m_allowNullItems);
            Grow(m_list.size() + n);
        }

        void Resize(size_t newSize)
        {
            if (newSize == m_list.size())
                return;

            if (newSize > m_list.size())
            {
                ESS_ASSERT(m_allowNullItems);
                Grow(newSize);
            }
            else
            {
                DeleteRange(newSize, m_list.size());
            }

            ESS_ASSERT(m_list.size() == newSize);
        }

        // Removes the slots [from, to). from must index an existing slot even
        // when the range is empty.
        void DeleteRange(size_t from, size_t to)
        {
            ESS_ASSERT(from < m_list.size());
            ESS_ASSERT(to <= m_list.size());
            ESS_ASSERT(from <= to);

            for (size_t index = from; index < to; ++index)
                DoDelete(index, false);

            // One move of the tail for the whole range.
            if (from < to)
                m_list.erase(m_list.begin() + from, m_list.begin() + to);
        }

        // Deletes an owned item; with removeSlot the slot goes too, otherwise
        // the caller removes it at once.
        void DoDelete(size_t index, bool removeSlot)
        {
            ESS_ASSERT(IndexInRange(index));
            if (m_ownsItems)
                DeleteItem(m_list[index]);
            if (removeSlot)
                m_list.erase(m_list.begin() + index);
        }

    private:
        // The slot is emptied before the item dies, so an item whose destructor
        // throws is never deleted twice.
        static void DeleteItem(T*& slot)
        {
            T* item = slot;
            slot = nullptr;
            delete item;
        }

        // Room for exactly newSize slots in one step, then null slots up to it.
        void Grow(size_t newSize)
        {
            if (m_list.capacity() < newSize)
                m_list.reserve(newSize);
            m_list.resize(newSize, nullptr);
        }

        const bool m_ownsItems;
        const bool m_allowNullItems;
        std::vector<T*> m_list;
    };
}
