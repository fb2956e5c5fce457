// Anchors the library while its modules are being written.
namespace karvel::protocol {}
