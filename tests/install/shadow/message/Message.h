// The application's own header of the same name as one of norvex's: norvex must never take it.
#error "the application's message/Message.h was included by a norvex header"
