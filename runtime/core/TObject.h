// The root object class of the runtime mapping: a virtual destructor, the
// class descriptor that gives every class its declared name and parent, and
// class-level new and delete through the memory-manager table. Classes of the
// facility and the exception classes descend from it.
#pragma once

#include <cstddef>
#include <string_view>

namespace tolvane {

// The descriptor of one class: its declared name and its parent's descriptor
// (nil for TObject). One constexpr instance per class, made by TOLVANE_CLASS.
struct TClassInfo {
    const char* Name;
    const TClassInfo* Parent;

    std::string_view ClassName() const noexcept { return Name; }
    // True for this class and every class derived from it.
    bool InheritsFrom(const TClassInfo& ancestor) const noexcept;
    // The same test by declared name (exact comparison).
    bool InheritsFrom(std::string_view ancestorName) const noexcept;
};

// Declares a class's descriptor inside its body; Parent must be a TObject
// descendant declared the same way. Leaves the body in private access:
//   class TListLowLevel : public TObject {
//       TOLVANE_CLASS(TListLowLevel, TObject)
//   public:
//       ...
#define TOLVANE_CLASS(Name, Parent)                                                       \
public:                                                                                   \
    static constexpr ::tolvane::TClassInfo StaticClassInfo{#Name, &Parent::StaticClassInfo}; \
    const ::tolvane::TClassInfo& ClassInfo() const noexcept override { return StaticClassInfo; } \
                                                                                          \
private:

class TObject {
public:
    static constexpr TClassInfo StaticClassInfo{"TObject", nullptr};

    TObject() = default;
    TObject(const TObject&) = default;
    TObject& operator=(const TObject&) = default;
    virtual ~TObject() = default;

    // The descriptor of the object's own (most derived) class.
    virtual const TClassInfo& ClassInfo() const noexcept { return StaticClassInfo; }
    std::string_view ClassName() const noexcept { return ClassInfo().ClassName(); }
    bool InheritsFrom(const TClassInfo& ancestor) const noexcept { return ClassInfo().InheritsFrom(ancestor); }

    // Instances live in memory of the memory-manager table; a failed
    // allocation is run-time error 203.
    static void* operator new(std::size_t size);
    static void operator delete(void* p) noexcept;
    static void* operator new[](std::size_t size) = delete;
    static void operator delete[](void* p) = delete;
};

// The virtual table pointer sits at offset 0 and is the only field: objects
// read from memory by the facility's readers rely on this.
static_assert(sizeof(TObject) == sizeof(void*));

// An event handler: a routine and the object it belongs to (a method
// pointer of the original). Call with the sender; empty events are skipped
// by their owners.
struct TNotifyEvent {
    void (*Code)(void* self, TObject* sender) = nullptr;
    void* Self = nullptr;

    explicit operator bool() const noexcept { return Code != nullptr; }
    void operator()(TObject* sender) const { Code(Self, sender); }

    // The event for a member function: TNotifyEvent::Of<&TForm::ListChanged>(form).
    template <auto Method, class T>
    static TNotifyEvent Of(T* object) noexcept {
        return {[](void* self, TObject* sender) { (static_cast<T*>(self)->*Method)(sender); }, object};
    }
};

}  // namespace tolvane
