// The part of the WebView2 COM interface that the window uses, declared by us from Microsoft's
// WebView2 reference: interface identifiers, and every method slot in the order of the
// interface's table up to the last one we call (the order is the binary interface; a slot we
// never call is declared with its documented name and plain pointer arguments). The loader's
// two entry points are looked up in WebView2Loader.dll at run time.
#pragma once

#include <objbase.h>
#include <objidl.h>
#include <windows.h>
// After windows.h.
#include <eventtoken.h>

namespace borvanek::shell::webview2::api {

using Token = EventRegistrationToken;

// Field order is the binary layout passed by value to put_DefaultBackgroundColor: alpha, then red,
// green and blue, each 0–255. Reordering the fields would swap channels.
struct Color {
  BYTE A, R, G, B;
};

// The interface's enumerations are passed as int, so these values must match its numbering
// exactly. This one is the context argument to AddWebResourceRequestedFilter.
inline constexpr int kWebResourceContextAll = 0;
// The reason argument handed to ICoreWebView2Controller::MoveFocus.
inline constexpr int kMoveFocusProgrammatic = 0;

// Declared ahead so that the handler and argument interfaces below can name them before their
// method tables appear.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
// Only made and handed back; none of its own methods is called.
struct ICoreWebView2WebResourceResponse : IUnknown {};

// Handlers: IUnknown and one Invoke.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // Invoke follows IUnknown's three methods as the fourth slot. It receives the creation's HRESULT
  // together with the environment.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* env) = 0;
};
// Called back once CreateCoreWebView2Controller has finished, with the outcome and the new
// controller.
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* c) = 0;
};
// One template serves every event handler because they differ only in the argument type. The
// table, IUnknown plus one Invoke, is identical for each instantiation, so only the IIDs below
// tell them apart in QueryInterface.
template <class Args>
struct EventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, Args* args) = 0;
};
// json holds the script's result serialised as JSON text, delivered together with the call's
// HRESULT.
struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR json) = 0;
};
// The id received here is what RemoveScriptToExecuteOnDocumentCreated takes later.
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR id) = 0;
};

// Argument interfaces declare only a prefix of their tables. A call through a vtable uses the slot
// index alone, so a prefix is enough as long as no later slot is ever called.
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  // By COM convention an LPWSTR returned through an out pointer belongs to the caller, who frees
  // it with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;
};
struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) = 0;
};
// get_RequestHeaders is typed void** because it is never called; the declaration only keeps
// put_Cancel in the sixth slot after IUnknown.
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* redirected) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(void** headers) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};
// put_Handled is reached only after put_NewWindow and get_NewWindow, so both must stay declared in
// that order.
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
};
// Only the first three slots are declared, up to get_Method.
struct ICoreWebView2WebResourceRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;
};
// put_Response takes a response built by ICoreWebView2Environment::CreateWebResourceResponse,
// which is why that interface needs no methods of its own.
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** r) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* r) = 0;
};

using WebMessageReceivedHandler = EventHandler<ICoreWebView2WebMessageReceivedEventArgs>;
using NavigationCompletedHandler = EventHandler<ICoreWebView2NavigationCompletedEventArgs>;
using NavigationStartingHandler = EventHandler<ICoreWebView2NavigationStartingEventArgs>;
using NewWindowRequestedHandler = EventHandler<ICoreWebView2NewWindowRequestedEventArgs>;
using WebResourceRequestedHandler = EventHandler<ICoreWebView2WebResourceRequestedEventArgs>;

// Each property is a get/put pair in table order. For example, put_AreDevToolsEnabled is the tenth
// method after IUnknown, which puts it in slot 12; moving any pair shifts every slot after it.
struct ICoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL on) = 0;
};

// Events never subscribed to take IUnknown* for their handler. Every pointer has the same size, so
// their slots stay in place without declaring the real handler types.
struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(NavigationStartingHandler* h,
                                                           Token* t) = 0;
  // Each remove_ takes by value the token that the matching add_ filled in.
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(Token t) = 0;
  // An unused event pair kept only for slot order.
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown* h, Token* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(Token t) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown* h, Token* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(Token t) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown* h, Token* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(Token t) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(NavigationCompletedHandler* h,
                                                            Token* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(Token t) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(IUnknown* h, Token* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(Token t) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(IUnknown* h, Token* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(Token t) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown* h, Token* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(Token t) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown* h, Token* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(Token t) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(IUnknown* h, Token* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(Token t) = 0;
  // Runs the script in every document created afterwards; the handler receives the id used to
  // remove it.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* h) = 0;
  // Typed loosely (an int format, an IUnknown handler) because only its position matters.
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int format, IStream* stream, IUnknown* h) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  // The two posting methods differ in how the page receives the message: as parsed JSON or as
  // plain text.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;
  // The page's messages arrive through this handler; the argument interface exposes them as JSON
  // or as text.
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(WebMessageReceivedHandler* h,
                                                           Token* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(Token t) = 0;
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR method, LPCWSTR params,
                                                               IUnknown* h) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* pid) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* can) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* can) = 0;
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR event,
                                                                     void** receiver) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  // Handlers receive NewWindowRequested arguments, where put_Handled marks the request as dealt
  // with.
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(NewWindowRequestedHandler* h,
                                                           Token* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(Token t) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(IUnknown* h, Token* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(Token t) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) = 0;
  // Takes a VARIANT pointer; only its slot matters here.
  virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR name, VARIANT* object) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR name) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(IUnknown* h, Token* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(Token t) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* on) = 0;
  // Each requested resource that passes a filter added with AddWebResourceRequestedFilter is
  // reported to this handler.
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(WebResourceRequestedHandler* h,
                                                             Token* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(Token t) = 0;
  // context takes one of the enumeration values above, such as kWebResourceContextAll.
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int context) = 0;
};

// The controller owns the view's placement inside its parent window; get_CoreWebView2 in the last
// slot declared gives the view itself.
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  // RECT is passed by value, matching the slot's binary signature.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* zoom) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoom) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown* h, Token* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(Token t) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoom) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown* h, Token* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(Token t) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown* h, Token* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(Token t) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown* h, Token* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(Token t) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown* h, Token* t) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(Token t) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // Ends the controller and its view; a later call through either pointer is not meaningful.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) = 0;
};

// Inheritance puts these two methods right after Controller's table. They are reached only through
// QueryInterface with IID_ICoreWebView2Controller2, because a plain controller pointer does not
// promise them.
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color* color) = 0;
  // Color goes by value, in the A, R, G, B layout declared above.
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) = 0;
};

// Creation is asynchronous: the controller arrives through the handler's Invoke, not as a return
// value.
struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) = 0;
  // Builds a response from a content stream, a status code, a reason phrase and the headers given
  // as one string, for put_Response.
  virtual HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** response) = 0;
};

// Interface identifiers.
inline constexpr IID IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// A handler object implementing one of these interfaces must answer QueryInterface for its
// identifier. A single wrong byte makes the runtime's request for that interface fail.
inline constexpr IID IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr IID IID_ICoreWebView2WebMessageReceivedEventHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr IID IID_ICoreWebView2NavigationCompletedEventHandler = {
    0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
inline constexpr IID IID_ICoreWebView2NavigationStartingEventHandler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr IID IID_ICoreWebView2NewWindowRequestedEventHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr IID IID_ICoreWebView2WebResourceRequestedEventHandler = {
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
inline constexpr IID IID_ICoreWebView2ExecuteScriptCompletedHandler = {
    0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
inline constexpr IID IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler = {
    0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
// Asked for through QueryInterface on a controller to reach ICoreWebView2Controller2's two
// background-colour slots.
inline constexpr IID IID_ICoreWebView2Controller2 = {
    0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};

// WebView2Loader.dll's entry points.
using CreateEnvironmentFn =
    HRESULT(STDAPICALLTYPE*)(LPCWSTR browserFolder, LPCWSTR userDataFolder, IUnknown* options,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
using BrowserVersionFn = HRESULT(STDAPICALLTYPE*)(LPCWSTR browserFolder, LPWSTR* version);

}  // namespace borvanek::shell::webview2::api
