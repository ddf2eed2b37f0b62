// The chat page. For now it only shows who is signed in.
document.title = 'Parlora';
