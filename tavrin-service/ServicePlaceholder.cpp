// Keeps the service library non-empty until its sources arrive.
namespace tavrin::service {
void servicePlaceholder() {}
}  // namespace tavrin::service
