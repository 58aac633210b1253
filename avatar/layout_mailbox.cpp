#include "avatar/avatar_layout.h"
#include "avatar/avatar_link.h"

namespace bridge::avatar {

AvatarLayoutMailbox::~AvatarLayoutMailbox() {
    delete waiting_.exchange(nullptr);
    delete retired_.exchange(nullptr);
}

// Letters change hands as raw pointers through the two atomics; whoever takes one out of an
// atomic owns it.
void AvatarLayoutMailbox::Post(std::unique_ptr<AvatarLayout> layout) {
    delete retired_.exchange(nullptr);
    delete waiting_.exchange(new Letter{std::move(layout)});
}

bool AvatarLayoutMailbox::Take(std::unique_ptr<AvatarLayout>& layout) {
    if (waiting_.load(std::memory_order_relaxed) == nullptr) return false;
    Letter* letter = waiting_.exchange(nullptr);
    if (letter == nullptr) return false;
    layout.swap(letter->layout);
    // Only when a Post came between the two exchanges is there a retired letter still here; it
    // is freed then, and only then, on this thread.
    delete retired_.exchange(letter);
    return true;
}

}  // namespace bridge::avatar
