// The sign-in page. For now the form posts to the sign-in proxy directly.
