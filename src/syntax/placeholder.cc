// Keeps the library non-empty until its first real source lands; delete it then.
namespace tarn::syntax { void placeholder() {} }
