// SPDX-License-Identifier: GPL-2.0-only
// dataqueue: a FIFO of pointers in a ring that doubles when full.
#include <cstdint>
#include <cstdlib>

#include "platform/app.h"

namespace {

constexpr std::size_t first_capacity = 8;

int grow(dataqueue *q)
{
    std::size_t capacity = q->capacity ? q->capacity * 2 : first_capacity;
    if (capacity > SIZE_MAX / sizeof(void *))
        return -1;
    auto *slots = static_cast<void **>(std::malloc(capacity * sizeof(void *)));
    if (!slots)
        return -1;
    for (std::size_t i = 0; i < q->count; ++i)
        slots[i] = q->slots[(q->head + i) % q->capacity];
    std::free(q->slots);
    q->slots = slots;
    q->capacity = capacity;
    q->head = 0;
    return 0;
}

}  // namespace

int dataqueue_add(dataqueue *q, void *element)
{
    if (q->count == q->capacity && grow(q) < 0)
        return -1;
    q->slots[(q->head + q->count) % q->capacity] = element;
    ++q->count;
    return 0;
}

void *dataqueue_getnext(dataqueue *q)
{
    if (q->count == 0)
        return nullptr;
    void *element = q->slots[q->head];
    q->head = (q->head + 1) % q->capacity;
    --q->count;
    return element;
}

int dataqueue_is_empty(const dataqueue *q) { return q->count == 0; }

// Only an empty queue gives up its storage: the elements' pointers are never dropped.
void dataqueue_empty(dataqueue *q)
{
    if (q->count != 0)
        return;
    std::free(q->slots);
    *q = {};
}
