#pragma once
// Identifiers of the custom actions the extension's bundle declares to the
// system; FileProviderExtension::performActionWithIdentifier runs them.
namespace tarrow::actions {

inline constexpr const char* kKeep = "com.quillfen.tarrow.action.keep";
inline constexpr const char* kStopKeeping = "com.quillfen.tarrow.action.stop-keeping";
// Both show actions open the page of whichever account holds the first item.
inline constexpr const char* kShowGoogle = "com.quillfen.tarrow.action.show-google";
inline constexpr const char* kShowOneDrive = "com.quillfen.tarrow.action.show-onedrive";
inline constexpr const char* kReturnOriginal = "com.quillfen.tarrow.action.return-original";

}  // namespace tarrow::actions
