// The platform's scope around one pass of a long-running loop, and around the whole run.
#pragma once

namespace tavrel_audio::system {

// Objects the platform hands back during the scope (autoreleased on a Mac) are released
// when it ends; nothing on a platform without such objects. Scopes nest strictly on one
// thread: each loop opens one per pass, and the entry opens the outermost for the run.
class PassScope {
public:
    PassScope();
    ~PassScope();
    PassScope(const PassScope&) = delete;
    PassScope& operator=(const PassScope&) = delete;

private:
    // The backend's token for the scope, kept in place so that opening one allocates
    // nothing of the tool's.
    alignas(void*) unsigned char token_[sizeof(void*)];
};

}  // namespace tavrel_audio::system
