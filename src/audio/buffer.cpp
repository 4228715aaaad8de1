/*
 * Queues bytes as a doubly linked chain of copied chunks, appended at the newest end and read from
 * the oldest. bytesQueued counts unread bytes: appends raise it, reads lower it, and exhausted
 * nodes are released as reading passes them.
 */
#include "audio/buffer.h"

#include <cstring>

#include "traced_alloc.h"

BufferNode* chainAppend(BufferChain* chain, const uint8_t* bytes, int32_t count) {
    auto* node = static_cast<BufferNode*>(TRACED_MALLOC(static_cast<int32_t>(sizeof(BufferNode))));
    if (node == nullptr) return nullptr;
    node->data = static_cast<uint8_t*>(TRACED_MALLOC(count));
    // Nothing is linked yet, so failing here leaves the chain as it was.
    if (node->data == nullptr) {
        TRACED_FREE(node);
        return nullptr;
    }
    if (count > 0) std::memcpy(node->data, bytes, static_cast<size_t>(count));
    node->size = count;
    node->readPos = 0;
    node->next = nullptr;
    node->prev = chain->newest;

    if (chain->oldest == nullptr) {
        chain->oldest = node;
    } else {
        chain->newest->next = node;
    }
    chain->newest = node;
    chain->bytesQueued += count;
    return node;
}

int32_t chainReadByte(BufferChain* chain) {
    // A loop, because several used-up or zero-length nodes may come before the next unread byte.
    while (chain->oldest == nullptr || chain->oldest->readPos == chain->oldest->size) {
        // Returning -1 instead of ending the process: the caller checks.
        if (chain->oldest == nullptr) return -1;
        chainDropOldest(chain);
    }
    BufferNode* node = chain->oldest;
    const int32_t byte = node->data[node->readPos];
    ++node->readPos;
    --chain->bytesQueued;
    return byte;
}

// Needs a non-empty chain. bytesQueued stays as it is, so callers account for unread bytes
// themselves.
void chainDropOldest(BufferChain* chain) {
    BufferNode* node = chain->oldest;
    chain->oldest = node->next;
    if (chain->oldest != nullptr) {
        chain->oldest->prev = nullptr;
    } else {
        chain->newest = nullptr;
    }
    TRACED_FREE(node->data);
    TRACED_FREE(node);
}

void chainCopyOut(BufferChain* chain, int32_t count, uint8_t* destination) {
    int32_t copied = 0;
    while (copied < count && chain->oldest != nullptr) {
        BufferNode* node = chain->oldest;
        const int32_t unread = node->size - node->readPos;
        const int32_t wanted = count - copied;
        // Asked for 8 bytes with 5 unread here and 10 in the next node, this takes 5, then 3,
        // leaving 7.
        const int32_t take = unread < wanted ? unread : wanted;
        std::memcpy(destination + copied, node->data + node->readPos, static_cast<size_t>(take));
        copied += take;
        node->readPos += take;
        chain->bytesQueued -= take;
        if (node->readPos == node->size) chainDropOldest(chain);
    }
}

void chainClear(BufferChain* chain) {
    while (chain->oldest != nullptr) chainDropOldest(chain);
    // Nodes dropped unread still count in bytesQueued until it is reset here.
    chain->bytesQueued = 0;
}
