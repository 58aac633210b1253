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

AvatarLayoutMailbox::Letter* AvatarLayoutMailbox::Open() {
    if (waiting_.load(std::memory_order_relaxed) == nullptr) return nullptr;
    return waiting_.exchange(nullptr);
}

void AvatarLayoutMailbox::Retire(Letter* letter) {
    // Only when a Post came between the two exchanges is there a retired letter still here; it
    // is freed then, and only then, on this thread.
    delete retired_.exchange(letter);
}

}  // namespace bridge::avatar
