// Keeps the stand-in core's library non-empty until its sources arrive.
namespace tavrin::standins {
void coreStandinPlaceholder() {}
}  // namespace tavrin::standins
